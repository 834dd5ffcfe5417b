/*
 * Maps a file name to a MIME type by its extension. The text after the last slash is taken as the
 * name, and the text after its last dot as the extension. The extension is lowercased and compared
 * with each table entry in order. No dot, a trailing dot or no match all give
 * application/octet-stream.
 */
#include "shell/web/mime_types.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace brim::shell {

namespace {

// One row of the table: a lowercase extension without its dot, and the type it maps to.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// The front-end's own kinds of file, then what projects hold: images, video, audio, 3D models
// and texts.
constexpr MimeEntry kTable[] = {
    {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"}, {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},
    {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"ico", "image/x-icon"},      {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},      {"avif", "image/avif"},       {"bmp", "image/bmp"},
    {"tif", "image/tiff"},       {"tiff", "image/tiff"},       {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},        {"mov", "video/quicktime"},   {"webm", "video/webm"},
    {"mkv", "video/x-matroska"}, {"ogv", "video/ogg"},         {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},        {"aac", "audio/aac"},         {"wav", "audio/wav"},
    {"flac", "audio/flac"},      {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},
    {"opus", "audio/opus"},      {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
    {"obj", "model/obj"},        {"stl", "model/stl"},         {"txt", "text/plain"},
    {"md", "text/markdown"},
};

}  // namespace

// Example: "/assets/Photo.JPG" is cut to "Photo.JPG", its extension "jpg" is found, and the answer
// is "image/jpeg". A dot only in a folder name, as in "/a.b/readme", does not count, because the
// folder part is removed first.
std::string_view mime_type_for_name(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // A name ending in a dot, such as "file.", has an empty extension and is treated as unknown.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  // Copied so it can be lowercased, because every table key is lowercase. Passing each byte as
  // unsigned char keeps std::tolower's argument in range for bytes above 127.
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : kTable) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace brim::shell
