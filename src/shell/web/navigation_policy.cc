/*
 * Sorts each URL the web view would load into load, open outside or refuse, going by the app
 * prefix, two about: documents and the URL's lowercased scheme.
 */
#include "shell/web/navigation_policy.h"

#include <string>

#include "shell/web/schemes.h"

namespace brim::shell {

namespace {

// Returns the text before the first colon, lowercased in ASCII. It is empty when there is no
// colon, and then matches none of the outside schemes.
std::string lower_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace

NavigationVerdict decide_navigation(std::string_view url, bool by_user) {
  if (url.starts_with(kAppUrlPrefix)) return NavigationVerdict::kLoad;
  if (url == "about:blank" || url == "about:srcdoc") return NavigationVerdict::kLoad;
  const std::string scheme = lower_scheme(url);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    return by_user ? NavigationVerdict::kOpenOutside : NavigationVerdict::kRefuse;
  }
  return NavigationVerdict::kRefuse;
}

}  // namespace brim::shell
