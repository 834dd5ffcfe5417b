// The asset protocol: brimasset://localhost/<percent-encoded absolute path> gives the web view a
// project file, when the file lies inside a folder of the asset scope, streamed from disk, with
// single byte ranges (206) so that video and audio can seek.
//
// This half decides the answer and opens the file; the scheme handler of the window streams
// it. Any thread may call it (the asset scope guards itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asset_scope.h"
#include "platform/file_info.h"

namespace brim::shell {

// What a Range header asks of a file of a known size.
struct ByteRangeAnswer {
  enum class Kind {
    kWhole,          // no header, or one that is ignored (another unit, several ranges, bad syntax)
    kPartial,        // bytes [first, last] of the file
    kUnsatisfiable,  // no byte of the file is in the range
  };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive

  friend bool operator==(const ByteRangeAnswer&, const ByteRangeAnswer&) = default;
};

// Reads "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX" against `size`.
ByteRangeAnswer answer_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// The absolute path that an asset URL names: the text after "brimasset://localhost/" up to a
// query or fragment, percent-decoded. Nullopt for another scheme or host, or a path that is not
// absolute or holds a NUL byte.
std::optional<std::string> asset_url_path(std::string_view url);

struct AssetResponse {
  int status = 500;  // 200, 206, 400, 403, 404, 416 or 500
  std::string reason;
  // The open file and the bytes of it to send (200 and 206).
  platform::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // The text sent instead of a file.
  std::string body;
};

// Answers one request for `url` with the Range header `range`.
AssetResponse answer_asset_request(const platform::AssetScope& scope, std::string_view url,
                                   std::optional<std::string_view> range);

}  // namespace brim::shell
