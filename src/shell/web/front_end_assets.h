// The front-end embedded into the executable: every file of dist/, Brotli-compressed at build
// time, keyed by its path from the folder's root ("/index.html", "/assets/start.js").
//
// The table is compiled in and read-only; every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brim::shell {

struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

// Every embedded file, in the byte order of the keys.
std::span<const EmbeddedFile> front_end_files();

// The embedded file stored under exactly `key`, if any.
std::optional<EmbeddedFile> find_front_end_file(std::string_view key);

// The key that serves a request for `request_path` (the URL's path, still percent-encoded):
// one trailing "/" removed, percent-decoded (bytes that are not UTF-8 become U+FFFD), then the
// key itself, the key with ".html", the key with "/index.html", and at last "/index.html", the
// start page, so routes of the front-end reach it. Nullopt only when not even the start page is
// embedded.
std::optional<std::string> front_end_key_for(std::string_view request_path);

// A file ready to be served: its decompressed bytes and its MIME type.
struct FrontEndFile {
  std::string key;
  std::string bytes;
  std::string mime_type;
};

// Looks the request up as `front_end_key_for` does and decompresses the file.
MsgResult<FrontEndFile> serve_front_end_file(std::string_view request_path);

// The origin ("scheme://host[:port]") of a checked service base URL; empty when the text has no
// "://" or names no host.
std::string service_origin_of(std::string_view base_url);

// The Content-Security-Policy header of every brimapp answer. The front-end's scripts, styles,
// fonts, frames and workers come only from brimapp:, nothing from file: or the network; images
// and connections may also reach the service at `service_origin` (left out when empty), media
// and images the project files of brimasset:.
std::string front_end_content_security_policy(std::string_view service_origin);

// Brotli decompression of a whole buffer.
MsgResult<std::string> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace brim::shell
