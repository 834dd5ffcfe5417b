/*
 * Decides whether a redirect may be followed under a `RedirectScope`, answering an empty success
 * or a refusal whose message names no URL.
 */
#include "platform/http_redirect.h"

#include <optional>

#include "common/url.h"

namespace brim::platform {

MsgResult<void> check_redirect(std::string_view from, std::string_view to, RedirectScope scope) {
  std::optional<ParsedUrl> target = parse_url(to);
  if (!target) return std::unexpected(std::string("redirect target is not a valid URL"));
  // This scheme check holds for every scope, so even kAnyOrigin never follows a redirect to
  // anything but http or https.
  if (target->scheme != "http" && target->scheme != "https") {
    return std::unexpected(std::string("redirect to a scheme other than http or https refused"));
  }
  if (scope == RedirectScope::kAnyOrigin) return {};
  if (scope == RedirectScope::kHttpsOnly) {
    if (target->scheme == "https") return {};
    std::optional<ParsedUrl> first = parse_url(from);
    const auto loopback = [](const ParsedUrl& url) {
      return url.scheme == "http" &&
             (url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]");
    };
    // Both the first URL and the target must be plain http to one of these exact host spellings,
    // so an https request never drops to http.
    if (first && loopback(*first) && loopback(*target)) return {};
    return std::unexpected(std::string("redirect to plain http refused: only https is followed"));
  }
  std::optional<ParsedUrl> origin = parse_url(from);
  // An unparsable `from` is refused as well.
  if (!origin || origin->scheme != target->scheme || origin->host != target->host ||
      origin->port != target->port) {
    return std::unexpected(
        std::string("redirect to another origin refused: the request carries a credential"));
  }
  return {};
}

}  // namespace brim::platform
