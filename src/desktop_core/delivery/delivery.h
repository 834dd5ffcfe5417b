// Delivery of a finished generation's result into the project's `assets` folder: the bytes of an
// image, or the streamed body of a video download.
//
// The result is written to a hidden temporary file beside its final name (created new, never
// reused), flushed to disk and then published by one rename that never replaces an entry. A
// name that is already taken keeps its file: identical bytes count as delivered, anything else
// (different bytes, a folder, a link) fails. Only the temporary file ever exists half written.
//
// No lock is taken; several deliveries may run at once in the same folder. Called by the
// observer's worker threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/http.h"

namespace brim {

// The largest result delivered: 512 MiB, inclusive.
inline constexpr std::uint64_t kMaxDeliveryBytes = 536'870'912;

// A download to deliver: the answer's headers as sent, and its body, read once.
struct AssetDownload {
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  // Fills the front of `out`; 0 at the end of the body.
  std::function<MsgResult<std::size_t>(std::span<char>)> read_body;
};

// What a delivery reports without failing, and the folder flush it uses.
struct DeliveryHooks {
  // The result was published, but its folder could not be flushed afterwards: the result stands
  // (the rename is done), and the failure goes here.
  std::function<void(const CoreError&)> flush_failed;
  // Flushes a folder's entries, answering errno; empty for the system's (tests replace it).
  std::function<std::expected<void, int>(const std::filesystem::path&)> sync_folder;
};

// The download of an open HTTP answer; the stream moves into the body reader.
AssetDownload asset_download_from_stream(platform::HttpStream stream);

// Stores image bytes (PNG, JPEG or WebP by their signature) as "assets/{stem}.{ext}", the stem
// made from `name`. Answers the project-relative asset path.
Result<std::string> deliver_image_bytes(const std::filesystem::path& project_folder,
                                        std::string_view name, std::string_view bytes,
                                        std::uint64_t max_bytes = kMaxDeliveryBytes,
                                        const DeliveryHooks& hooks = {});

// Reads the body of an image answer, at most `max_answer_bytes`.
using ImageAnswerReader = std::function<MsgResult<std::size_t>(std::span<char>)>;

// Delivers the image of an image answer too large to hold in memory: the body is spooled to a
// hidden file beside the staging file, mapped, and the base64 text of "data[0].b64_json" found
// by the strict reader as a view of the mapped text (the answer never becomes a JSON value) and
// decoded piece by piece into the staged file, which is published as deliver_image_bytes
// publishes. The spool goes in every case. Failures: a body that cannot be read is
// `api_unavailable` "could not read API response: …", one that is not JSON `api_unavailable`
// "invalid API response: …" (both worth asking for again); a body over `max_answer_bytes` is
// `delivery_failed` "image response exceeds the delivery limit"; a missing or bad member
// `delivery_failed` "image response omitted data[0].b64_json" or "image response contains
// invalid base64"; then deliver_image_bytes's failures.
Result<std::string> deliver_image_answer(const std::filesystem::path& project_folder,
                                         std::string_view name, const ImageAnswerReader& read_body,
                                         std::uint64_t max_answer_bytes,
                                         std::uint64_t max_bytes = kMaxDeliveryBytes,
                                         const DeliveryHooks& hooks = {});

// Streams a download into "assets/{stem}.{ext}", the extension from its Content-Type ("bin" when
// unknown). A Content-Length above `max_bytes` is refused before anything is read or created,
// and so is a body that turns out longer.
Result<std::string> deliver_asset_download(const std::filesystem::path& project_folder,
                                           AssetDownload download, std::string_view name,
                                           std::uint64_t max_bytes = kMaxDeliveryBytes,
                                           const DeliveryHooks& hooks = {});

// The file extension of a content type (parameters after ";" ignored, letter case too), else
// the normalised fallback.
std::string extension_for_content_type(std::optional<std::string_view> content_type,
                                       std::string_view fallback);

// The image type of the leading bytes: "image/png", "image/jpeg" or "image/webp".
std::optional<std::string_view> detect_image_type(std::string_view bytes);

// Publishes the flushed temporary file under `final_path`, or, when that name already holds the
// same bytes, removes the temporary file. The folder is flushed after a rename; a failed flush
// goes to `hooks.flush_failed` and the file counts as delivered.
Result<void> deliver_asset_file(const std::filesystem::path& temp_path,
                                const std::filesystem::path& final_path,
                                const DeliveryHooks& hooks = {});

// The rename of `deliver_asset_file` once the final name was found free. A name taken since
// keeps its entry: it is judged as one that was there before, and never replaced.
Result<void> publish_new_asset(const std::filesystem::path& temp_path,
                               const std::filesystem::path& final_path,
                               const DeliveryHooks& hooks = {});

// The stem a delivery of `name` gives its temporary files ".{stem}.{uuid}.tmp" (the asset stem,
// cut to leave room for the rest within the file system's name limit).
std::string delivery_temp_stem(std::string_view name);

// The stem of a delivery's temporary file name ".{stem}.{uuid}.tmp"; nullopt for every other
// name (an import's ".import-{uuid}.tmp" included).
std::optional<std::string> parse_delivery_temp_name(std::string_view file_name);

// Removes the delivery temporary files (regular files, directly in "assets/") whose stem
// `keep` does not claim: what a delivery stopped by a crash left behind. A file that a delivery
// of this process is writing stays, and nothing else in the folder is touched; a file that cannot
// be removed is left. Answers how many were removed.
std::size_t remove_delivery_temps(const std::filesystem::path& project_folder,
                                  const std::function<bool(std::string_view stem)>& keep);

// Whether two files hold the same bytes, compared in 64 KiB pieces.
Result<bool> same_asset_bytes(const std::filesystem::path& staged,
                              const std::filesystem::path& existing);

}  // namespace brim
