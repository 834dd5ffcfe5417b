/*
 * Serves the front-end bundled into the program as Brotli-compressed files listed in a generated
 * table. The table is copied once into a key-sorted vector so lookups are binary searches; a
 * request path becomes a key by decoding it and trying a few name forms before falling back to the
 * start page, and the chosen file is decompressed whole on each request. It also derives a service
 * origin from a base URL and builds the content security policy that admits it.
 */
#include "shell/web/front_end_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "common/utf8.h"
#include "shell/web/mime_types.h"
#include "shell/web/percent_decode.h"

namespace {

// The table laid out by the generated assembler file (front_end_table.S).
struct RawEmbeddedFile {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace

extern "C" const RawEmbeddedFile brim_front_end_table[];
extern "C" const std::size_t brim_front_end_count;

namespace brim::shell {

namespace {

// Sorted by key so find_front_end_file can binary-search; the order of the generated table does
// not matter.
std::vector<EmbeddedFile> sorted_table() {
  std::vector<EmbeddedFile> files;
  files.reserve(brim_front_end_count);
  for (std::size_t i = 0; i < brim_front_end_count; ++i) {
    const auto& raw = brim_front_end_table[i];
    files.push_back({raw.key, {raw.data, raw.size}});
  }
  std::sort(files.begin(), files.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
  return files;
}

constexpr std::string_view kStartPage = "/index.html";

}  // namespace

std::span<const EmbeddedFile> front_end_files() {
  static const std::vector<EmbeddedFile> files = sorted_table();
  return files;
}

std::optional<EmbeddedFile> find_front_end_file(std::string_view key) {
  const auto files = front_end_files();
  const auto it =
      std::lower_bound(files.begin(), files.end(), key,
                       [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files.end() || it->key != key) return std::nullopt;
  return *it;
}

std::optional<std::string> front_end_key_for(std::string_view request_path) {
  // Only one trailing slash is removed, so "/docs/" and "/docs" both lead to the key "/docs", and
  // "/" to the start page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(request_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  // E.g. "docs" tries "/docs", "/docs.html", then "/docs/index.html"; the first that exists wins.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (find_front_end_file(candidate)) return candidate;
  }
  // A path matching none of them gets the start page when it exists; only a bundle without it
  // yields nullopt.
  if (find_front_end_file(kStartPage)) return std::string(kStartPage);
  return std::nullopt;
}

MsgResult<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::unexpected(std::string("out of memory for the Brotli decoder"));
  std::string out;
  std::size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decoding continues while the decoder reports a full output chunk; each round appends what the
  // 16 KiB buffer received.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[16384];
    std::size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  }
  // Success also requires all input consumed; any other end, including input that stops
  // mid-stream, is reported as damage.
  const bool done = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  const std::string reason = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder));
  BrotliDecoderDestroyInstance(decoder);
  if (!done) {
    return std::unexpected(result == BROTLI_DECODER_RESULT_SUCCESS
                               ? std::string("bytes follow the end of the Brotli stream")
                               : "the Brotli stream is damaged: " + reason);
  }
  return out;
}

MsgResult<FrontEndFile> serve_front_end_file(std::string_view request_path) {
  auto key = front_end_key_for(request_path);
  if (!key) return std::unexpected(std::string("not found"));
  const auto file = find_front_end_file(*key);
  // front_end_key_for returns only keys found in the table, so file holds a value here.
  ASSIGN_OR_RETURN(std::string bytes, brotli_decompress(file->compressed));
  return FrontEndFile{*key, std::move(bytes), std::string(mime_type_for_name(*key))};
}

std::string service_origin_of(std::string_view base_url) {
  const auto separator = base_url.find("://");
  if (separator == std::string_view::npos || separator == 0) return {};
  const auto host_end = base_url.find_first_of("/?#", separator + 3);
  const std::string_view origin = base_url.substr(0, host_end);
  if (origin.size() == separator + 3) return {};
  return std::string(origin);
}

std::string front_end_content_security_policy(std::string_view service_origin) {
  // The service origin, when present, is added to img-src and connect-src only; no other directive
  // lists it.
  const std::string service = service_origin.empty() ? "" : " " + std::string(service_origin);
  return "default-src 'none'; script-src brimapp: 'wasm-unsafe-eval'; "
         "style-src brimapp: 'unsafe-inline'; font-src brimapp: data:; "
         "img-src brimapp: brimasset: data: blob:" +
         service + "; media-src brimasset: blob:; connect-src brimapp: brimasset:" + service +
         "; frame-src brimapp:; worker-src brimapp: blob:; object-src 'none'; base-uri 'none'";
}

}  // namespace brim::shell
