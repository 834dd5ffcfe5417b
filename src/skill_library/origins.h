// Where the Skill Library fetches from, how long it waits, and the seams its tests use.
//
// The public catalog lives on the maker's web host and the bundles on its download host; both are
// fixed values of the program. Only the headless command runner may point the library elsewhere
// (for tests against a local fake), through `SkillLibraryConfig`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brim {

// The maker's public web host, which serves "/skills/catalog.json".
inline constexpr std::string_view kSkillWebOrigin = "https://brimvellion.com";
// The maker's download host, which serves "/skills/sha256/{sha256}.zip".
inline constexpr std::string_view kSkillDownloadOrigin = "https://download.brimvellion.com";

// Origins only (scheme, host, optional port), without a trailing slash, so that a path that
// begins with "/" can be appended.
struct SkillOrigins {
  std::string web = std::string(kSkillWebOrigin);
  std::string download = std::string(kSkillDownloadOrigin);

  friend bool operator==(const SkillOrigins&, const SkillOrigins&) = default;
};

// The time limits of the catalog and bundle downloads.
struct SkillTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The longest wait for the next bytes (a stall).
  std::chrono::milliseconds read{std::chrono::seconds(30)};
  // The whole catalog fetch, from the request to the body's last byte.
  std::chrono::milliseconds catalog_deadline{std::chrono::seconds(60)};
  // A whole bundle download: this, plus `bundle_deadline_per_mib` for every MiB (begun) that the
  // bundle declares.
  std::chrono::milliseconds bundle_deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds bundle_deadline_per_mib{std::chrono::seconds(1)};

  friend bool operator==(const SkillTimeouts&, const SkillTimeouts&) = default;
};

// What the library is built with; the defaults are the application's.
struct SkillLibraryConfig {
  SkillOrigins origins;
  SkillTimeouts timeouts;
  // Tests only: called with each entry that leaves the store just before it is deleted, after
  // the locks were released (leftovers.h).
  std::function<void(const std::filesystem::path&)> before_delete;
  // Tests only: where the status files of processes are read.
  std::filesystem::path proc_folder = "/proc";
  // Tests only: an install's folder flushes go through this in place of platform::sync_folder,
  // and `before_rename` is told of each entry an install renames into place (a package folder,
  // `installed.json`) just before the rename.
  std::function<std::expected<void, int>(const std::filesystem::path&)> sync_folder = {};
  std::function<void(const std::filesystem::path&)> before_rename = {};
};

}  // namespace brim
