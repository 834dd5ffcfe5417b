/*
 * Parses a multipart/form-data body into FakeParts, and any departure from the expected form
 * returns nullopt rather than a partial list. The boundary is taken from the Content-Type, and the
 * body must open with its delimiter. Each part's head may hold only Content-Disposition and
 * Content-Type lines, and each value runs to the next CRLF and delimiter. The body must end with
 * the closing delimiter and a CRLF, with nothing after it.
 */
#include <algorithm>
#include <cctype>

#include "support/fake_service.h"

namespace brim::testing {
namespace {

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Strips spaces only; tabs stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The quoted value of `key=` in a Content-Disposition; the senders here never escape quotes.
std::optional<std::string> quoted_parameter(std::string_view header, std::string_view key) {
  // The leading "; " keeps a search for name from hitting filename, since "; filename=\"" does not
  // contain "; name=\"".
  const std::string needle = "; " + std::string(key) + "=\"";
  const std::size_t start = header.find(needle);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t value = start + needle.size();
  const std::size_t end = header.find('"', value);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(header.substr(value, end - value));
}

}  // namespace

std::optional<std::vector<FakePart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body) {
  const std::size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  // The value after the nine characters of "boundary=" runs to the next ';', so for
  // "multipart/form-data; boundary=\"abc\"" the quotes are stripped, leaving abc, the delimiter
  // "--abc" and the separator "\r\n--abc".
  std::string_view boundary = content_type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string separator = "\r\n" + delimiter;

  // The body must start with the delimiter line itself; a preamble before it fails.
  if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
  std::size_t pos = delimiter.size() + 2;
  std::vector<FakePart> parts;
  for (;;) {
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FakePart part;
    bool has_disposition = false;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      if (istarts_with(line, "Content-Disposition:")) {
        // The 20 characters of "Content-Disposition:" are skipped, and the rest must begin with
        // form-data and carry a name.
        std::string_view value = trim(line.substr(20));
        if (!value.starts_with("form-data")) return std::nullopt;
        std::optional<std::string> name = quoted_parameter(value, "name");
        if (!name) return std::nullopt;
        part.name = std::move(*name);
        part.file_name = quoted_parameter(value, "filename");
        has_disposition = true;
      } else if (istarts_with(line, "Content-Type:")) {
        // Skips the 13 characters of "Content-Type:"; a part without this line keeps an empty
        // content type.
        part.content_type = std::string(trim(line.substr(13)));
      } else {
        // Any other head line makes the whole body fail.
        return std::nullopt;
      }
    }
    if (!has_disposition) return std::nullopt;
    const std::size_t value_start = head_end + 4;
    // A value runs to the next CRLF followed by the delimiter, so it may hold any bytes but that
    // sequence.
    const std::size_t value_end = body.find(separator, value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    part.value = std::string(body.substr(value_start, value_end - value_start));
    parts.push_back(std::move(part));
    pos = value_end + separator.size();
    std::string_view rest = body.substr(pos);
    // The closing "--\r\n" must be all that is left; an epilogue after it fails.
    if (rest == "--\r\n") return parts;
    if (!rest.starts_with("\r\n")) return std::nullopt;
    pos += 2;
  }
}

}  // namespace brim::testing
