#include "shell/web/asset_protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/open_beneath.h"
#include "shell/web/mime_types.h"
#include "shell/web/percent_decode.h"
#include "shell/web/schemes.h"

namespace brim::shell {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A non-empty run of decimal digits that fits 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool unit_is_bytes(std::string_view unit) {
  if (unit.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((unit[i] | 0x20) != "bytes"[i]) return false;
  }
  return true;
}

AssetResponse text_response(int status, std::string reason, std::string body) {
  AssetResponse response;
  // Readable by the front-end, so that it can tell a refusal from a network failure.
  response.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  response.status = status;
  response.reason = std::move(reason);
  response.content_type = "text/plain";
  response.body = std::move(body);
  return response;
}

}  // namespace

ByteRangeAnswer answer_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = ByteRangeAnswer::Kind;
  if (!header) return {};
  const std::string_view text = trim_blanks(*header);
  const auto equals = text.find('=');
  if (equals == std::string_view::npos || !unit_is_bytes(trim_blanks(text.substr(0, equals)))) {
    return {};
  }
  const std::string_view spec = trim_blanks(text.substr(equals + 1));
  // Several ranges would need a multipart answer; sending the whole file is allowed instead.
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = trim_blanks(spec.substr(0, dash));
  const std::string_view last_text = trim_blanks(spec.substr(dash + 1));
  if (first_text.empty()) {
    const auto suffix = read_number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {Kind::kUnsatisfiable, 0, 0};
    const std::uint64_t length = std::min(*suffix, size);
    return {Kind::kPartial, size - length, size - 1};
  }
  const auto first = read_number(first_text);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto asked_last = read_number(last_text);
    if (!asked_last || *asked_last < *first) return {};
    last = std::min(last, *asked_last);
  }
  if (*first >= size) return {Kind::kUnsatisfiable, 0, 0};
  return {Kind::kPartial, *first, last};
}

std::optional<std::string> asset_url_path(std::string_view url) {
  if (!url.starts_with(kAssetUrlPrefix)) return std::nullopt;
  std::string_view encoded = url.substr(kAssetUrlPrefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path = percent_decode(encoded);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

AssetResponse answer_asset_request(const platform::AssetScope& scope, std::string_view url,
                                   std::optional<std::string_view> range) {
  const auto path = asset_url_path(url);
  if (!path) {
    return text_response(400, "Bad Request", "the asset link does not name an absolute path");
  }
  // The canonical form resolves links and "..", so a link inside an allowed folder that points
  // outside of it is judged by where it points.
  const auto canonical = platform::canonical_path(*path);
  if (!canonical) {
    // Judged on its lexical form, so that a page cannot tell which paths outside the scope
    // exist by the answer.
    if (!scope.allows(std::filesystem::path(*path).lexically_normal())) {
      return text_response(403, "Forbidden", "the file is outside the asset scope");
    }
    return text_response(404, "Not Found", "no such file");
  }
  const auto folder = scope.folder_holding(*canonical);
  if (!folder) return text_response(403, "Forbidden", "the file is outside the asset scope");
  // The canonical path holds no link; one found while opening it beneath its folder was swapped
  // in after the check above.
  auto file = platform::open_beneath(*folder, canonical->lexically_relative(*folder), O_RDONLY);
  if (!file && file.error() == ELOOP) {
    return text_response(403, "Forbidden", "the file is outside the asset scope");
  }
  if (!file) return text_response(404, "Not Found", "the file cannot be opened");
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return text_response(404, "Not Found", "not a regular file");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);

  AssetResponse response;
  response.content_type = std::string(mime_type_for_name(canonical->native()));
  response.headers = {
      {"Accept-Ranges", "bytes"},
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
      {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range"},
      {"X-Content-Type-Options", "nosniff"},
      // Should an asset ever be shown as a document, it runs no script and has no origin of ours.
      {"Content-Security-Policy", "sandbox"},
  };
  const auto answer = answer_byte_range(range, size);
  switch (answer.kind) {
    case ByteRangeAnswer::Kind::kWhole:
      response.status = 200;
      response.reason = "OK";
      response.offset = 0;
      response.length = size;
      break;
    case ByteRangeAnswer::Kind::kPartial:
      response.status = 206;
      response.reason = "Partial Content";
      response.offset = answer.first;
      response.length = answer.last - answer.first + 1;
      response.headers.emplace_back("Content-Range",
                                    fmt::format("bytes {}-{}/{}", answer.first, answer.last, size));
      break;
    case ByteRangeAnswer::Kind::kUnsatisfiable: {
      auto refused =
          text_response(416, "Range Not Satisfiable", "the range lies past the file's end");
      refused.headers = std::move(response.headers);  // the same origin and range headers
      refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return refused;
    }
  }
  response.headers.emplace_back("Content-Length", std::to_string(response.length));
  response.file = std::move(*file);
  return response;
}

}  // namespace brim::shell
