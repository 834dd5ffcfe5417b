// The Skill Library's only network use: the public catalog and the ZIP bundles of packages, each
// fetched with one bounded GET that refuses an answer larger than the caller's limit.
//
// A download client is made for each operation and dropped at its end; it never follows a
// redirect (a 3xx answer is the final one), never uses a proxy and offers no content coding, so
// the bytes counted are the bytes sent. "could not be reached" means no status and headers
// arrived; "could not be read" means the body broke off, stalled or ran past its deadline.
//
// Stateless; any thread. Blocks, so never the user-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "skill_library/catalog.h"
#include "skill_library/library.h"
#include "skill_library/skill_error.h"

namespace brim {

inline constexpr std::string_view kSkillDownloadAccept =
    "application/octet-stream, application/json;q=0.9, */*;q=0.1";
inline constexpr std::string_view kSkillCatalogPath = "/skills/catalog.json";
inline constexpr std::uint64_t kMaxSkillCatalogBytes = 1'048'576;
inline constexpr std::string_view kSkillCatalogLabel = "skill catalog";
inline constexpr std::string_view kSkillBundleLabel = "Skill package bundle";
// The message of a download that ended because the program is ending.
inline constexpr std::string_view kSkillDownloadCancelledMessage =
    "the download was cancelled because the program is ending";

// The settings of one download operation.
struct SkillDownloadClient {
  platform::HttpOptions options;
  // Where the deadlines of the catalog and of a bundle come from.
  SkillTimeouts timeouts;
};

// Without an overall deadline: each download sets its own.
SkillDownloadClient skill_download_client(const SkillTimeouts& timeouts);
// The library's timeouts, and the library's cancel (`SkillLibrary::cancel_downloads`).
SkillDownloadClient skill_download_client(const SkillLibrary& library);

// The same client with the overall deadline of the catalog fetch, or of a bundle of `bytes`
// (`bundle_deadline` plus `bundle_deadline_per_mib` for every MiB begun). Past it the download
// fails like a broken transfer: "could not be reached" before the headers, "could not be read"
// after them.
SkillDownloadClient with_catalog_deadline(SkillDownloadClient client);
SkillDownloadClient with_bundle_deadline(SkillDownloadClient client, std::uint64_t bytes);

// The body of a GET of `url` when it is at most `limit` bytes. Failures carry `code`, and
// `skill_package_invalid` for a body over the limit (by its Content-Length, before any of the
// body is read, or by its bytes, after `limit` + 1 of them). A download that the client's cancel
// ended carries `code` with `kSkillDownloadCancelledMessage`.
SkillResult<std::string> http_get_limited(const SkillDownloadClient& client, std::string_view url,
                                          std::uint64_t limit, std::string_view code,
                                          std::string_view label);


// Downloads the public catalog from the library's web origin, reads it and checks it against the
// catalog rules (bundles on the library's download origin).
SkillResult<SkillCatalog> fetch_skill_catalog(const SkillLibrary& library);

}  // namespace brim
