// The rule for front-end event names: letters, digits, "-", "/", ":" and "_" only.
#pragma once

#include <string>
#include <string_view>

namespace brim::shell {

// True when every character of `name` is a letter or digit (Unicode's alphabetic and numeric
// characters, so "événement" passes) or one of "-", "/", ":", "_". Text that is not UTF-8 fails.
bool is_valid_event_name(std::string_view name);

// What `listen` and `emit` reject a refused name with.
std::string invalid_event_name_text(std::string_view name);

}  // namespace brim::shell
