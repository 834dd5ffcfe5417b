// Where the Skill Library fetches from, and how long it waits.
//
// The public catalog lives on the maker's web host and the bundles on its download host; both are
// fixed values of the program. Only the headless command runner may point the library elsewhere
// (for tests against a local fake), through `SkillLibraryConfig`.
#pragma once

#include <chrono>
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
  std::chrono::milliseconds read{std::chrono::seconds(30)};

  friend bool operator==(const SkillTimeouts&, const SkillTimeouts&) = default;
};

// What the library is built with; the defaults are the application's.
struct SkillLibraryConfig {
  SkillOrigins origins;
  SkillTimeouts timeouts;
};

}  // namespace brim
