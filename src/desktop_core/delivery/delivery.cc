/*
 * Delivers a generated result into a project's "assets" folder, from raw image bytes, from a JSON
 * image answer that carries base64, or from a streamed download. Each path ends in
 * stage_and_publish, which writes the bytes to a hidden ".{stem}.{uuid}.tmp" file, syncs it, and
 * publishes it under its final name by a rename that never replaces an entry. If that name is
 * already taken, the delivery counts as done only when a regular file with the same bytes is
 * there. Before staging, leftover temporary files of the same result name are removed. A
 * process-wide set of in-flight temporary names, guarded by a mutex, stops that cleanup from
 * touching files still being written. An image answer is first spooled to such a temporary file,
 * memory-mapped, scanned for data[0].b64_json and decoded piece by piece into the staged file.
 */
#include "desktop_core/delivery/delivery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/uuid.h"
#include "platform/file_info.h"
#include "platform/rename.h"
#include "storage/assets.h"
#include "storage/project.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

// Buffer size for spooling, copying and comparing files, 64 KiB a read or write.
constexpr std::size_t kChunk = 65'536;

// The temporary files this process is writing now, by file name (its UUID makes it unique, and a
// file name does not depend on how the project's folder was spelled). A cleanup never removes one
// of them, so deliveries of one name may run side by side; the project's lock keeps other
// processes out.
struct DeliveryTempsInFlight {
  // Guards `names`; held by registrations and by remove_delivery_temps around its check and
  // unlink.
  std::mutex mutex;
  // Bare file names, compared with the filename of each entry that remove_delivery_temps finds.
  std::set<std::string> names;
};

DeliveryTempsInFlight& delivery_temps_in_flight() {
  // Allocated once and never deleted, so a registration or cleanup that runs during static
  // destruction still finds a live object.
  static DeliveryTempsInFlight* temps = new DeliveryTempsInFlight();  // never destroyed
  return *temps;
}

// Registers a temporary file from before it is created until it is published or removed.
class DeliveryTempRegistration {
 public:
  // Only the file name is kept, so the entry matches however the project folder was spelled in the
  // path.
  explicit DeliveryTempRegistration(const fs::path& path) : name_(path.filename().string()) {
    DeliveryTempsInFlight& temps = delivery_temps_in_flight();
    std::lock_guard lock(temps.mutex);
    temps.names.insert(name_);
  }
  // Runs after the temporary file was renamed or unlinked, because the registration is declared
  // before the file is opened and dies when the function returns.
  ~DeliveryTempRegistration() {
    DeliveryTempsInFlight& temps = delivery_temps_in_flight();
    std::lock_guard lock(temps.mutex);
    temps.names.erase(name_);
  }
  // A copy would erase the same name a second time and end the protection while the other object
  // still lives.
  DeliveryTempRegistration(const DeliveryTempRegistration&) = delete;
  DeliveryTempRegistration& operator=(const DeliveryTempRegistration&) = delete;

 private:
  std::string name_;
};

// Every delivery failure carries codes::kDeliveryFailed with the given text.
CoreError delivery_failed(std::string message) {
  return core_error_formatted(codes::kDeliveryFailed, std::move(message));
}

// Appends the OS text for `err` to `prefix`, e.g. "could not sync asset: " followed by the
// description of that errno.
CoreError delivery_failed(std::string_view prefix, int err) {
  return delivery_failed(fmt::format("{}{}", prefix, os_error_text(err)));
}

// A new name ".{stem}.{uuid}.tmp" in `assets` for a temporary file of a delivery of `name`;
// without a UUID, a failure "could not create {what}: ...".
Result<fs::path> new_delivery_temp_path(const fs::path& assets, std::string_view name,
                                        std::string_view what) {
  // A UUID can fail to be created; that failure ends the delivery before any file exists.
  auto uuid = try_new_uuid_v4();
  if (!uuid) {
    return std::unexpected(
        delivery_failed(fmt::format("could not create {}: {}", what, uuid.error())));
  }
  // The leading dot hides the file, and delivery_temp_stem shortens the stem so that the whole
  // name fits the file system's limit.
  return assets / fmt::format(".{}.{}.tmp", delivery_temp_stem(name), *uuid);
}

// Writes all of `data`; an interrupted write is repeated, one that accepts nothing fails.
std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A write that accepts zero bytes would make this loop spin forever, so it fails as EIO.
    if (n == 0) return std::unexpected(EIO);
    // After a partial write, only the unwritten rest is sent again.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to `out.size()` bytes, repeating an interrupted read.
std::expected<std::size_t, int> read_some(int fd, std::span<char> out) {
  while (true) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    // Zero means end of file; the caller decides what that ends.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Fills `out` as far as the file allows, so that two files are compared piece by piece even when
// a read answers short.
std::expected<std::size_t, int> read_full(int fd, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = read_some(fd, out.subspan(filled));
    if (!n) return std::unexpected(n.error());
    // End of file: `filled` is less than out.size() only here.
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Writes the result into the open temporary file; answers how many bytes it wrote.
using WriteBody = std::function<Result<std::uint64_t>(int fd)>;

// Stages the result in a hidden temporary file and publishes it. Every failure after the
// temporary file was created removes it.
Result<std::string> stage_and_publish(const fs::path& project_folder, std::string_view name,
                                      std::optional<std::string_view> content_type,
                                      const WriteBody& write_body, const DeliveryHooks& hooks) {
  // The extension comes from the content type; an unknown or absent type gives "bin".
  const std::string extension = extension_for_content_type(content_type, "bin");
  const std::string stem = asset_file_stem(name);
  const std::string file_name = asset_file_name(stem, extension);
  // The answer is the project-relative path "assets/{file_name}". It is the same whether this
  // delivery published the file or found identical bytes already there.
  const std::string asset_path = "assets/" + file_name;

  auto assets = ensure_assets_dir(project_folder);
  // Failures to create the assets folder are local errors, not delivery failures.
  if (!assets) return std::unexpected(as_local_error(std::move(assets).error()));
  const fs::path final_path = *assets / file_name;

  auto temp = new_delivery_temp_path(*assets, name, "delivery temp file");
  if (!temp) return std::unexpected(std::move(temp).error());
  const fs::path& temp_path = *temp;
  // Leftover files whose stem equals this one are the ones removed below, as the predicate keeps
  // every other stem.
  const std::string temp_stem = delivery_temp_stem(name);
  // An earlier delivery of this result that was stopped half way left its file: it goes now
  // (one being written by this process stays).
  remove_delivery_temps(project_folder, [&](std::string_view stem) { return stem != temp_stem; });
  // Registered before the file is created, so a cleanup in another thread can never see this file
  // unregistered.
  const DeliveryTempRegistration registration(temp_path);

  // O_EXCL makes creation fail if the name already exists rather than writing into another entry.
  auto opened = platform::open_no_follow(temp_path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!opened) {
    return std::unexpected(
        delivery_failed("could not create delivery temp file: ", opened.error()));
  }
  platform::UniqueFd fd = std::move(*opened);

  // Every failure after creation is collected here, so the single branch below removes the
  // temporary file.
  auto staged = [&]() -> Result<void> {
    auto kind = platform::inspect_fd(fd.get());
    if (!kind)
      return std::unexpected(delivery_failed("could not inspect temp file: ", kind.error()));
    // A check on the open descriptor, so it judges the file that will be written, not whatever the
    // name points to later.
    if (*kind != platform::EntryKind::kRegular) {
      return std::unexpected(delivery_failed("delivery temp is not a regular file"));
    }
    // The byte count write_body returns is not used here; only its failure matters.
    RETURN_IF_ERROR(write_body(fd.get()));
    // The bytes reach the disk before the file appears under its final name, so a published asset
    // is never one whose data was never synced.
    if (::fsync(fd.get()) != 0)
      return std::unexpected(delivery_failed("could not sync asset: ", errno));
    // Closed before publishing; the reset in the failure branch below then does nothing.
    fd.reset();
    // Either renames the file into place or, if the name is taken, compares bytes and drops the
    // temporary file.
    return deliver_asset_file(temp_path, final_path, hooks);
  }();
  if (!staged) {
    fd.reset();
    ::unlink(temp_path.c_str());  // may already be gone; nothing else to do about it
    return std::unexpected(std::move(staged).error());
  }
  return asset_path;
}

// The final name is taken by an entry of `kind`: only a regular file with the same bytes counts
// as the delivered asset, and the temporary file then goes.
Result<void> keep_existing_asset(const fs::path& temp_path, const fs::path& final_path,
                                 platform::EntryKind kind) {
  // A symlink at the destination is refused outright, even if it leads to identical bytes.
  if (kind == platform::EntryKind::kLink) {
    return std::unexpected(delivery_failed("asset destination must not be a symlink"));
  }
  // A folder, or anything else that is not a regular file, never holds the same bytes.
  if (kind != platform::EntryKind::kRegular) {
    return std::unexpected(delivery_failed("asset destination already contains different bytes"));
  }
  // Only a byte-for-byte match lets the existing file stand for this delivery.
  ASSIGN_OR_RETURN(bool same, same_asset_bytes(temp_path, final_path));
  if (!same) {
    return std::unexpected(delivery_failed("asset destination already contains different bytes"));
  }
  // The identical file stays. If removing the duplicate fails, the delivery fails and
  // stage_and_publish tries the unlink again.
  if (::unlink(temp_path.c_str()) != 0) {
    return std::unexpected(delivery_failed("could not remove duplicate delivery temp: ", errno));
  }
  return {};
}

// Accepts exactly 36 characters, with hyphens at positions 8, 13, 18 and 23 and lowercase hex
// elsewhere. Uppercase hex is rejected.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string delivery_temp_stem(std::string_view name) {
  // Room for the dot, the UUID and ".tmp" within the file system's name limit.
  constexpr std::size_t kUuidLength = 36;
  // Reserves 42 characters beside the stem: two dots, the 36-character UUID and "tmp"'s
  // four-character suffix ".tmp".
  return fit_file_name(asset_file_stem(name), 2 + kUuidLength + 4);
}

std::optional<std::string> parse_delivery_temp_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  // Only hidden names ending in ".tmp" can be delivery temps.
  if (!file_name.starts_with('.') || !file_name.ends_with(kSuffix)) return std::nullopt;
  // Names beginning ".import-" are never taken for delivery temps, so this cleanup never removes
  // them.
  if (file_name.starts_with(".import-")) return std::nullopt;
  std::string_view rest = file_name.substr(1, file_name.size() - 1 - kSuffix.size());
  // The shortest accepted rest is 38 characters: a one-character stem, a dot and the UUID.
  if (rest.size() < kUuidLength + 2) return std::nullopt;  // a stem, a dot and the UUID
  const std::string_view uuid = rest.substr(rest.size() - kUuidLength);
  rest.remove_suffix(kUuidLength);
  // For ".clip.{uuid}.tmp", `rest` is "clip.{uuid}"; the UUID is cut off, the dot before it
  // checked and removed, and "clip" returned.
  if (!is_uuid_text(uuid) || !rest.ends_with('.')) return std::nullopt;
  rest.remove_suffix(1);
  return std::string(rest);
}

std::size_t remove_delivery_temps(const fs::path& project_folder,
                                  const std::function<bool(std::string_view stem)>& keep) {
  // Answers how many files were removed; `keep` decides by stem which leftovers stay.
  const fs::path assets = project_folder / "assets";
  // Only a real folder: never through a link to somewhere else.
  if (auto kind = platform::inspect_entry(assets);
      !kind || *kind != platform::EntryKind::kDirectory) {
    return 0;
  }
  std::error_code ec;
  fs::directory_iterator it(assets, ec);
  // A folder that cannot be listed removes nothing and is not reported.
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while iterating ends the sweep; the count so far is returned.
    if (ec) break;
    const fs::path path = it->path();
    const std::optional<std::string> stem = parse_delivery_temp_name(path.filename().string());
    if (!stem || keep(*stem)) continue;
    auto kind = platform::inspect_entry(path);
    // Links, folders and other entries with a temp-like name are left alone.
    if (!kind || *kind != platform::EntryKind::kRegular) continue;
    DeliveryTempsInFlight& temps = delivery_temps_in_flight();
    // The lock is held across both the check and the unlink, so the set cannot change between
    // them.
    std::lock_guard lock(temps.mutex);
    // Being written by a delivery of this process.
    if (temps.names.contains(path.filename().string())) continue;
    // A failed unlink is ignored and not counted.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

AssetDownload asset_download_from_stream(platform::HttpStream stream) {
  AssetDownload download;
  // Headers are copied as text; their parsing is left to deliver_asset_download.
  if (auto length = platform::find_header(stream.headers(), "Content-Length")) {
    download.content_length = std::string(*length);
  }
  if (auto type = platform::find_header(stream.headers(), "Content-Type")) {
    download.content_type = std::string(*type);
  }
  // The stream moves into a shared pointer so that the copyable read_body function, and every copy
  // of it, reads from one stream.
  auto shared = std::make_shared<platform::HttpStream>(std::move(stream));
  download.read_body = [shared](std::span<char> out) { return shared->read(out); };
  return download;
}

std::optional<std::string_view> detect_image_type(std::string_view bytes) {
  // The 8-byte PNG signature; the explicit length keeps its embedded NUL-free bytes, including
  // "\x1a", as given.
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // WebP is a RIFF container whose form type "WEBP" sits at offset 8, so 12 bytes are needed.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

std::string extension_for_content_type(std::optional<std::string_view> content_type,
                                       std::string_view fallback) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", "png"},         {"image/jpeg", "jpg"},  {"image/webp", "webp"},
      {"video/mp4", "mp4"},         {"video/webm", "webm"}, {"video/quicktime", "mov"},
      {"audio/mpeg", "mp3"},        {"audio/mp4", "m4a"},   {"audio/wav", "wav"},
      {"audio/aac", "aac"},         {"audio/ogg", "ogg"},   {"model/gltf+json", "gltf"},
      {"model/gltf-binary", "glb"},
  };
  if (content_type) {
    // Parameters after ';' are dropped; without a ';', find gives npos and the whole text is kept.
    std::string_view type = content_type->substr(0, content_type->find(';'));
    auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!type.empty() && blank(type.front())) type.remove_prefix(1);
    while (!type.empty() && blank(type.back())) type.remove_suffix(1);
    // Matching ignores case and surrounding blanks, so " Image/PNG ; charset=x" gives "png".
    std::string lowered(type);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [known, extension] : kTable) {
      if (known == lowered) return std::string(extension);
    }
  }
  // Any type missing from the table, or no type at all, falls back to the normalized fallback.
  return normalize_extension(fallback);
}

Result<bool> same_asset_bytes(const fs::path& staged, const fs::path& existing) {
  struct stat staged_st {};
  if (::stat(staged.c_str(), &staged_st) != 0) {
    return std::unexpected(delivery_failed("could not inspect staged asset: ", errno));
  }
  struct stat existing_st {};
  if (::stat(existing.c_str(), &existing_st) != 0) {
    return std::unexpected(delivery_failed("could not inspect existing asset: ", errno));
  }
  // Different sizes decide the answer without reading either file.
  if (staged_st.st_size != existing_st.st_size) return false;
  // Both files are opened without following a link at the final path component.
  auto staged_fd = platform::open_no_follow(staged, O_RDONLY);
  if (!staged_fd)
    return std::unexpected(delivery_failed("could not open staged asset: ", staged_fd.error()));
  auto existing_fd = platform::open_no_follow(existing, O_RDONLY);
  if (!existing_fd) {
    return std::unexpected(delivery_failed("could not open existing asset: ", existing_fd.error()));
  }
  std::vector<char> a(kChunk);
  std::vector<char> b(kChunk);
  while (true) {
    auto n = read_full(staged_fd->get(), a);
    if (!n) return std::unexpected(delivery_failed("could not compare staged asset: ", n.error()));
    auto m = read_full(existing_fd->get(), b);
    if (!m)
      return std::unexpected(delivery_failed("could not compare existing asset: ", m.error()));
    // read_full returns less than a full chunk only at end of file, so chunk lengths differ only
    // if one file ended sooner.
    if (*n != *m || std::memcmp(a.data(), b.data(), *n) != 0) return false;
    // Both files reached their end together with every chunk equal.
    if (*n == 0) return true;
  }
}

Result<void> deliver_asset_file(const fs::path& temp_path, const fs::path& final_path,
                                const DeliveryHooks& hooks) {
  // Decides between a fresh publish and judging the entry that already holds the name.
  auto kind = platform::inspect_entry(final_path);
  if (!kind) {
    return std::unexpected(delivery_failed("could not inspect asset destination: ", kind.error()));
  }
  if (*kind == platform::EntryKind::kMissing)
    return publish_new_asset(temp_path, final_path, hooks);
  return keep_existing_asset(temp_path, final_path, *kind);
}

Result<void> publish_new_asset(const fs::path& temp_path, const fs::path& final_path,
                               const DeliveryHooks& hooks) {
  // The rename never replaces an entry, so one that appeared after the check in deliver_asset_file
  // is not overwritten.
  auto renamed = platform::rename_no_replace(temp_path, final_path);
  if (renamed) {
    // Published: from here on the file is the result, whatever the flush answers.
    const fs::path folder = final_path.parent_path();
    // Syncing the folder makes the rename itself durable; a caller may supply its own sync through
    // the hooks.
    auto synced = hooks.sync_folder ? hooks.sync_folder(folder) : platform::sync_folder(folder);
    // A failed folder sync is only reported through flush_failed, never returned, because the
    // asset is already published.
    if (!synced && hooks.flush_failed) {
      hooks.flush_failed(delivery_failed("could not sync asset: ", synced.error()));
    }
    return {};
  }
  // Any failure other than a taken name ends the delivery with the temporary file still in place.
  if (renamed.error() != EEXIST) {
    return std::unexpected(delivery_failed("could not publish asset: ", renamed.error()));
  }
  // The name was taken since it was found free: judge what took it.
  auto kind = platform::inspect_entry(final_path);
  if (!kind) {
    return std::unexpected(delivery_failed("could not inspect asset destination: ", kind.error()));
  }
  // The name was reported taken but is now free again; this is treated as a failure rather than
  // retried.
  if (*kind == platform::EntryKind::kMissing) {
    return std::unexpected(delivery_failed("could not publish asset: ", EEXIST));
  }
  return keep_existing_asset(temp_path, final_path, *kind);
}

Result<std::string> deliver_image_bytes(const fs::path& project_folder, std::string_view name,
                                        std::string_view bytes, std::uint64_t max_bytes,
                                        const DeliveryHooks& hooks) {
  // Empty bytes fail, as do more than `max_bytes`; with a limit of 10, an 11-byte image fails.
  if (bytes.empty() || bytes.size() > max_bytes) {
    return std::unexpected(delivery_failed("image response has an invalid size"));
  }
  // The type, and so the extension, comes from the bytes' signature alone.
  const std::optional<std::string_view> type = detect_image_type(bytes);
  if (!type) return std::unexpected(delivery_failed("image response is not PNG, JPEG, or WebP"));
  return stage_and_publish(
      project_folder, name, type,
      [&](int fd) -> Result<std::uint64_t> {
        if (auto written = write_all(fd, bytes); !written) {
          return std::unexpected(delivery_failed("could not read asset: ", written.error()));
        }
        return bytes.size();
      },
      hooks);
}

namespace {

// Used when the answer parses but holds no string at data[0].b64_json.
constexpr std::string_view kImageMissingB64 = "image response omitted data[0].b64_json";
constexpr std::string_view kImageInvalidB64 = "image response contains invalid base64";

// The characters of a JSON string's raw text, its escapes read, taken piece by piece.
class RawJsonStringPieces {
 public:
  // `raw` is the text between a JSON string's quotes, with its escapes still unread.
  explicit RawJsonStringPieces(std::string_view raw) : raw_(raw) {}
  bool done() const { return pos_ >= raw_.size(); }
  // Appends up to `want` characters to `out` (cleared first); false when an escape stands for a
  // character outside ASCII, which base64 never holds. The reader checked the escapes' syntax.
  bool next(std::string& out, std::size_t want) {
    out.clear();
    while (out.size() < want && pos_ < raw_.size()) {
      // With no backslash left, find gives npos and the plain run extends to the end.
      const std::size_t backslash = raw_.find('\\', pos_);
      const std::size_t plain_end = std::min(backslash, raw_.size());
      // Takes plain text up to the next escape, but never more than is still wanted.
      const std::size_t take = std::min(plain_end - pos_, want - out.size());
      out.append(raw_.substr(pos_, take));
      pos_ += take;
      // The loop goes back to its condition unless `pos_` sits on a backslash; an escape adds one
      // character, so `out` never grows past `want`.
      if (out.size() == want || pos_ != backslash) continue;
      // The reader already checked the escapes, so the character after a backslash exists.
      const char esc = raw_[pos_ + 1];
      if (esc == 'u') {
        unsigned code = 0;
        for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
          const char h = raw_[i];
          code = code * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        if (code >= 0x80) return false;
        out.push_back(static_cast<char>(code));
        // Skips the backslash, the 'u' and the four digits.
        pos_ += 6;
      } else {
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        // Maps the single-character escapes, e.g. "\/" to '/' and "\n" to a newline.
        out.push_back(kTo[kFrom.find(esc)]);
        pos_ += 2;
      }
    }
    return true;
  }

 private:
  std::string_view raw_;
  std::size_t pos_ = 0;
};

// Decodes the base64 of a raw JSON string piece by piece, handing each piece's bytes to `sink`;
// the whole text is held to base64_decode's strict rules.
Result<void> decode_raw_base64(std::string_view raw,
                               const std::function<Result<void>(std::string_view)>& sink) {
  // 65,536 characters, a multiple of 4, so every full piece decodes alone into 49,152 bytes
  // without splitting a base64 group.
  constexpr std::size_t kPiece = 4 * 16'384;
  RawJsonStringPieces pieces(raw);
  std::string text;
  do {
    // A non-ASCII escape cannot belong to base64 text.
    if (!pieces.next(text, kPiece))
      return std::unexpected(delivery_failed(std::string(kImageInvalidB64)));
    // Padding may close only the last piece.
    if (!pieces.done() && text.find('=') != std::string::npos) {
      return std::unexpected(delivery_failed(std::string(kImageInvalidB64)));
    }
    // Each piece is decoded strictly on its own; only the last may carry padding.
    MsgResult<std::string> bytes = base64_decode(text);
    if (!bytes) return std::unexpected(delivery_failed(std::string(kImageInvalidB64)));
    // A failure from `sink`, such as a size limit or a write error, ends the decoding as it is.
    RETURN_IF_ERROR(sink(*bytes));
  } while (!pieces.done());
  return {};
}

// Finds the raw text of "data[0].b64_json" in an image answer; nullopt when it is not there.
json::JResult<std::optional<std::string_view>> find_image_b64(std::string_view answer) {
  std::optional<std::string_view> found;
  json::Reader reader(answer);
  auto read = reader.read_members(
      "an image response", [&](const std::string& key, json::Reader& top) -> json::JResult<void> {
        // The `index` below is declared inside this handler, so a repeated "data" member starts
        // counting again.
        if (key != "data" || top.peek() != '[') return top.skip_value();
        std::size_t index = 0;
        return top.read_sequence("a list", [&](json::Reader& item) -> json::JResult<void> {
          // Only item 0 of the list is looked into, and only when it is an object.
          if (index++ != 0 || item.peek() != '{') return item.skip_value();
          return item.read_members(
              "an image",
              [&](const std::string& name, json::Reader& member) -> json::JResult<void> {
                if (name != "b64_json" || member.peek() != '"') return member.skip_value();
                // The view points into `answer`, so it is valid only while that text lives.
                auto raw = member.read_raw_string();
                if (!raw) return std::unexpected(raw.error());
                // A later "b64_json", or a later "data" list, overwrites an earlier find, so the
                // last one wins.
                found = *raw;
                return {};
              });
        });
      });
  if (!read) return std::unexpected(read.error());
  // Fails when anything other than whitespace follows the top-level value.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return found;
}

// A mapped file, unmapped when it goes.
class MappedSpool {
 public:
  // `data` is either a mapping of `size` bytes or, with a size of 0, not a mapping at all.
  MappedSpool(void* data, std::size_t size) : data_(data), size_(size) {}
  ~MappedSpool() {
    // Unmaps only a real mapping; a null pointer with size 0 is left alone.
    if (data_ != MAP_FAILED && size_ > 0) ::munmap(data_, size_);
  }
  MappedSpool(const MappedSpool&) = delete;
  MappedSpool& operator=(const MappedSpool&) = delete;
  std::string_view text() const {
    // An empty spool gives an empty view without touching the null pointer.
    if (size_ == 0) return {};
    return std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace

Result<std::string> deliver_image_answer(const fs::path& project_folder, std::string_view name,
                                         const ImageAnswerReader& read_body,
                                         std::uint64_t max_answer_bytes, std::uint64_t max_bytes,
                                         const DeliveryHooks& hooks) {
  auto assets = ensure_assets_dir(project_folder);
  if (!assets) return std::unexpected(as_local_error(std::move(assets).error()));
  // The spool carries the result's stem, so it is registered to survive the cleanup in
  // stage_and_publish, which removes temps of this same stem.
  auto spool = new_delivery_temp_path(*assets, name, "image response spool");
  if (!spool) return std::unexpected(std::move(spool).error());
  const fs::path& spool_path = *spool;
  const DeliveryTempRegistration registration(spool_path);
  // Opened for reading too, because the file is mapped for reading once spooled.
  auto opened = platform::open_no_follow(spool_path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!opened) {
    return std::unexpected(
        delivery_failed("could not create image response spool: ", opened.error()));
  }
  platform::UniqueFd fd = std::move(*opened);
  // Unlinks the spool on every return. Being declared after `fd` and the registration, it runs
  // before both of them end and after the mapping is gone.
  struct SpoolRemoval {
    const fs::path& path;
    ~SpoolRemoval() { ::unlink(path.c_str()); }
  } removal{spool_path};

  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  while (true) {
    auto n = read_body(std::span<char>(buffer));
    if (!n) {
      // A failed read of the answer is reported as the service being unavailable, not as a
      // delivery failure.
      return std::unexpected(core_error_formatted(codes::kApiUnavailable,
                                                  "could not read API response: " + n.error()));
    }
    if (*n == 0) break;
    total += *n;
    // The limit is checked before the chunk is written. With a limit of 100,000 and 64 KiB reads,
    // the second read reaches 131,072 bytes and fails unwritten.
    if (total > max_answer_bytes) {
      return std::unexpected(delivery_failed("image response exceeds the delivery limit"));
    }
    if (auto written = write_all(fd.get(), std::string_view(buffer.data(), *n)); !written) {
      return std::unexpected(delivery_failed("could not spool image response: ", written.error()));
    }
  }
  // An empty answer is not mapped, since mmap refuses a length of zero; it then fails parsing
  // below.
  void* data = total == 0 ? nullptr
                          : ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ, MAP_PRIVATE,
                                   fd.get(), 0);
  if (data == MAP_FAILED) {
    return std::unexpected(delivery_failed("could not map image response: ", errno));
  }
  const MappedSpool mapped(data, static_cast<std::size_t>(total));

  // A syntax error in the answer is reported as kApiUnavailable "invalid API response: …".
  auto found = find_image_b64(mapped.text());
  if (!found) {
    return std::unexpected(core_error_formatted(
        codes::kApiUnavailable, "invalid API response: " + found.error().to_string()));
  }
  // A well-formed answer without the field is a delivery failure.
  if (!*found) return std::unexpected(delivery_failed(std::string(kImageMissingB64)));
  const std::string_view b64 = **found;

  // The leading bytes name the type (and so the file's extension) before anything is staged.
  std::string head;
  {
    // The first 64 characters decode to 48 bytes, more than the 12 detect_image_type looks at.
    RawJsonStringPieces first(b64);
    std::string text;
    // The same rule as in decode_raw_base64: padding may appear only if these characters are the
    // whole string.
    if (!first.next(text, 64) || (!first.done() && text.find('=') != std::string::npos)) {
      return std::unexpected(delivery_failed(std::string(kImageInvalidB64)));
    }
    MsgResult<std::string> bytes = base64_decode(text);
    if (!bytes) return std::unexpected(delivery_failed(std::string(kImageInvalidB64)));
    head = std::move(*bytes);
  }
  const std::optional<std::string_view> type = detect_image_type(head);
  if (!type) return std::unexpected(delivery_failed("image response is not PNG, JPEG, or WebP"));
  // The closure decodes the whole string again from its start and writes every byte.
  return stage_and_publish(
      project_folder, name, type,
      [&](int out) -> Result<std::uint64_t> {
        std::uint64_t written = 0;
        RETURN_IF_ERROR(decode_raw_base64(b64, [&](std::string_view bytes) -> Result<void> {
          // Counted before writing, so a piece that pushes the total past `max_bytes` is never
          // written.
          written += bytes.size();
          if (written > max_bytes) {
            return std::unexpected(delivery_failed("image response has an invalid size"));
          }
          if (auto done = write_all(out, bytes); !done) {
            return std::unexpected(delivery_failed("could not read asset: ", done.error()));
          }
          return {};
        }));
        return written;
      },
      hooks);
}

Result<std::string> deliver_asset_download(const fs::path& project_folder, AssetDownload download,
                                           std::string_view name, std::uint64_t max_bytes,
                                           const DeliveryHooks& hooks) {
  // A declared length over the limit fails before anything is staged. A length that does not parse
  // is ignored, and the real size is still checked while copying.
  if (download.content_length) {
    const auto length = platform::parse_content_length(*download.content_length);
    if (length && *length > max_bytes) {
      return std::unexpected(delivery_failed("asset response is too large"));
    }
  }
  std::optional<std::string_view> content_type;
  // The declared Content-Type picks the extension; no signature check is made for downloads.
  if (download.content_type) content_type = *download.content_type;
  return stage_and_publish(
      project_folder, name, content_type,
      [&](int fd) -> Result<std::uint64_t> {
        // One byte past the limit is enough to know the body is too long.
        const std::uint64_t read_limit = max_bytes + 1;
        std::vector<char> buffer(kChunk);
        std::uint64_t copied = 0;
        // Reads at most `max_bytes` + 1 bytes. With a limit of 100, a body of 101 bytes or more
        // stops at 101 and fails below.
        while (copied < read_limit) {
          const std::size_t want =
              static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), read_limit - copied));
          auto n = download.read_body(std::span<char>(buffer.data(), want));
          // A failed read here is a delivery failure, unlike a failed read of an image answer.
          if (!n) return std::unexpected(delivery_failed("could not read asset: " + n.error()));
          if (*n == 0) break;
          if (auto written = write_all(fd, std::string_view(buffer.data(), *n)); !written) {
            return std::unexpected(delivery_failed("could not read asset: ", written.error()));
          }
          copied += *n;
        }
        // Only a body that reached the extra byte exceeds the limit; exactly `max_bytes` bytes are
        // accepted.
        if (copied > max_bytes)
          return std::unexpected(delivery_failed("asset response is too large"));
        return copied;
      },
      hooks);
}

}  // namespace brim
