// Reading URLs the way browsers do (the WHATWG URL Standard), for texts from outside that must
// mean here what they mean to a browser: the service base URL and the links that open the
// application.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brim {

// http, https, ws, wss, ftp and file, which browsers parse with rules of their own.
bool is_special_scheme(std::string_view lower_case_scheme);

// What the checks of a written URL need to know of it. Apart from `scheme`, the fields are
// filled for special schemes other than file only.
struct ParsedUrl {
  std::string scheme;             // lower case
  std::string host;               // serialised
  std::string_view written_host;  // as written, pointing into the parsed text
  bool has_at_sign = false;       // user information, even an empty one
  bool path_is_root = false;
  bool has_query = false;
  bool has_fragment = false;
  bool two_plain_slashes = false;  // the scheme is followed by exactly "//"
  bool text_after_authority = false;
};

// Parses an absolute URL the way browsers do. The text must be valid UTF-8 with no control
// characters and no leading or trailing blanks (browsers would strip or drop those; callers
// that take such text use `parses_as_url`). Hosts are read as browsers read them: lower-case
// domains, IDNA mapping, the short and non-decimal IPv4 forms, bracketed IPv6.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Whether `text` parses as an absolute URL of any scheme, after the clean-up browsers make
// first (leading and trailing control characters and blanks removed, tabs and line breaks
// dropped). Text that is not valid UTF-8 is no URL.
bool parses_as_url(std::string_view text);

// The serialisation of `text` read as an absolute URL whose scheme is not special (for example
// "brimvellion:"), as a browser's URL parser gives it: the scheme in lower case, characters that
// may not stand in a URL percent-encoded, dot segments resolved, and the query and fragment kept.
// nullopt when `text` is no URL or has a special scheme. Same clean-up as `parses_as_url`.
std::optional<std::string> serialize_non_special_url(std::string_view text);

}  // namespace brim
