// The check of the service base URL that every request to the maker's service starts from.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brim {

// The code of every refusal of `validate_backend_base_url`.
inline constexpr std::string_view kInvalidBaseUrlCode = "invalid_base_url";

// Accepts an https origin, or an http origin whose host is localhost, 127.0.0.1 or [::1], and
// returns the text without its trailing "/" characters, otherwise unchanged (case, port and host
// stay as written), so that appending a path that begins with "/" gives one slash.
//
// Hosts are read the way a browser's URL parser reads them (lower-case domains, IDNA mapping,
// the short and non-decimal IPv4 forms, bracketed IPv6). Because the returned text is used as
// written, a text that the parser would have to repair is refused too: control characters,
// leading or trailing blanks, anything but exactly "//" after the scheme, percent-escapes in the
// host, or anything written after the host and port.
//
// Refusals are `kInvalidBaseUrlCode` with one of "backend base URL is invalid",
// "plaintext backend URLs are permitted only on loopback" or
// "backend base URL must contain only an origin". Pure; may be called from any thread.
Result<std::string> validate_backend_base_url(std::string_view text);

}  // namespace brim
