/*
 * Makes bounded HTTP GETs for the Skill Library. A client is built from the library's timeouts and
 * cancel, then given the overall deadline of its download kind. `http_get_limited` opens the
 * stream, refuses error statuses and oversized declared lengths, and reads at most one byte past
 * the limit. `fetch_skill_catalog` chains these steps with parsing and validation and returns the
 * checked catalog.
 */
#include "skill_library/download.h"

#include <fmt/format.h>

#include <algorithm>

#include "skill_library/catalog_validation.h"

namespace brim {

namespace {

// Reading goes in pieces of this size into the body's own buffer.
constexpr std::size_t kReadPiece = 1 << 20;

// Rounds up to whole seconds with a floor of one: 1500 ms gives 2 s and 0 ms gives 1 s.
std::chrono::seconds whole_seconds_at_least_one(std::chrono::milliseconds value) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(value), std::chrono::seconds(1));
}

std::unexpected<SkillError> oversized(std::string_view label) {
  return skill_failure(skill_codes::kPackageInvalid,
                       fmt::format("{} exceeded its declared size", label));
}

}  // namespace

SkillDownloadClient skill_download_client(const SkillTimeouts& timeouts) {
  SkillDownloadClient client;
  client.options.connect_timeout = whole_seconds_at_least_one(timeouts.connect);
  client.options.max_redirects = 0;
  client.options.accept_encoding = std::nullopt;
  client.options.stall_window = timeouts.read;
  client.options.overall_timeout = std::nullopt;
  client.timeouts = timeouts;
  return client;
}

SkillDownloadClient skill_download_client(const SkillLibrary& library) {
  SkillDownloadClient client = skill_download_client(library.timeouts());
  client.options.cancel = library.downloads_cancel();
  return client;
}

SkillDownloadClient with_catalog_deadline(SkillDownloadClient client) {
  client.options.overall_timeout = client.timeouts.catalog_deadline;
  return client;
}

// Counts every MiB begun. For example, 1 byte and 1,048,576 bytes give 1 MiB, 1,048,577 bytes give
// 2, and 0 bytes adds nothing to `bundle_deadline`.
SkillDownloadClient with_bundle_deadline(SkillDownloadClient client, std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::uint64_t mibs = bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
  client.options.overall_timeout =
      client.timeouts.bundle_deadline +
      client.timeouts.bundle_deadline_per_mib * static_cast<std::int64_t>(mibs);
  return client;
}

SkillResult<std::string> http_get_limited(const SkillDownloadClient& client, std::string_view url,
                                          std::uint64_t limit, std::string_view code,
                                          std::string_view label) {
  platform::HttpRequest request;
  request.url = std::string(url);
  request.headers.push_back({"Accept", std::string(kSkillDownloadAccept)});
  auto stream = platform::HttpStream::open(std::move(request), client.options);
  // Only an open that failed as cancelled gets the cancel message; any other failure to open is
  // "could not be reached".
  if (!stream && stream.error().kind == platform::HttpFailure::Kind::kCancelled) {
    return skill_failure(code, kSkillDownloadCancelledMessage);
  }
  if (!stream) return skill_failure(code, fmt::format("{} could not be reached", label));
  // Only statuses of 400 and up fail here; anything lower goes on to the body.
  if (stream->status() >= 400) {
    return skill_failure(code, fmt::format("{} returned HTTP {}", label, stream->status()));
  }
  std::optional<std::uint64_t> declared;
  if (auto header = platform::find_header(stream->headers(), "Content-Length")) {
    declared = platform::parse_content_length(*header);
  }
  // A Content-Length over the limit fails before any body byte is read; one under the limit is not
  // trusted and the bytes are still counted.
  if (declared && *declared > limit) return oversized(label);

  // Never more than limit + 1 bytes: the one byte over is what tells a body that is too long.
  // The buffer grows a piece at a time and is filled in place.
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string body;
  // Reserves one byte more than declared, so a body that runs one byte past its header needs no
  // reallocation.
  if (declared) body.reserve(static_cast<std::size_t>(*declared) + 1);
  std::size_t filled = 0;
  for (;;) {
    // The buffer grows only when full, by at most one piece. With the catalog limit of 1,048,576,
    // `most` is 1,048,577: the first piece is 1 MiB, the next growth is a single byte, and the
    // loop stops once that byte is filled.
    if (filled == body.size()) {
      if (body.size() >= most) break;
      body.resize(body.size() + static_cast<std::size_t>(
                                    std::min<std::uint64_t>(most - body.size(), kReadPiece)));
    }
    auto n = stream->read(std::span<char>(body.data() + filled, body.size() - filled));
    // A read failure counts as cancelled only if the stream reports it, so stalls and deadlines
    // give "could not be read".
    if (!n && stream->cancelled()) return skill_failure(code, kSkillDownloadCancelledMessage);
    if (!n) return skill_failure(code, fmt::format("{} could not be read", label));
    // A zero-byte read is the end of the body.
    if (*n == 0) break;
    filled += *n;
  }
  body.resize(filled);
  // Only a body that filled the extra byte is over the limit, so a body of exactly `limit` bytes
  // is accepted.
  if (body.size() > limit) return oversized(label);
  return body;
}

SkillResult<SkillCatalog> fetch_skill_catalog(const SkillLibrary& library) {
  const SkillDownloadClient client = with_catalog_deadline(skill_download_client(library));
  ASSIGN_OR_RETURN(std::string body,
                   http_get_limited(client, library.origins().web + std::string(kSkillCatalogPath),
                                    kMaxSkillCatalogBytes, skill_codes::kCatalogUnavailable,
                                    kSkillCatalogLabel));
  auto catalog = parse_skill_catalog(body);
  if (!catalog) {
    return skill_failure(skill_codes::kInvalidCatalog,
                         "the public Skill catalog is not valid JSON");
  }
  // Frees up to a megabyte before validation; the parsed catalog keeps its own strings.
  body = std::string();
  RETURN_IF_ERROR(validate_skill_catalog(*catalog, library.origins().download));
  return std::move(*catalog);
}

}  // namespace brim
