// Which loads the web view of the window "main" may make.
//
// Only the embedded front-end is ever shown: every document comes from brimapp://localhost/
// (or is an empty about: document of its own). A link to the web, mail or a phone number that
// the user follows opens in the system's handler instead; anything else is refused. So no page
// of another origin ever runs next to the command bridge.
#pragma once

#include <string_view>

namespace brim::shell {

enum class NavigationVerdict {
  kLoad,         // let the web view load it
  kOpenOutside,  // refuse the load, hand the link to the system's handler
  kRefuse,       // refuse the load
};

// `by_user`: the load follows a click or another user gesture (a page's own script cannot open
// links outside by itself).
NavigationVerdict decide_navigation(std::string_view url, bool by_user);

}  // namespace brim::shell
