// The choice of the maker's service origin, and of the Skill Library's hosts, at start-up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "skill_library/origins.h"

namespace brim {

// The built-in origin of the maker's service.
inline constexpr std::string_view kProductionApiOrigin = "https://api.brimvellion.com";
// The origin of a service run on the developer's machine.
inline constexpr std::string_view kLocalDevelopmentApiOrigin = "http://localhost:8080";

// Picks `override_url` when given (whatever it holds, the empty text included), else the local
// development origin when `use_local_origin` is set, else the production origin, and checks it.
// Answers the normalised base URL, or the error text "invalid_base_url: {message}".
std::expected<std::string, std::string> choose_api_base_url(
    std::optional<std::string_view> override_url, bool use_local_origin);

// The value of PUBLIC_BRIMVELLION_API_URL when it is set and valid UTF-8 (an empty value
// counts), else nullopt.
std::optional<std::string> api_url_override_from_environment();

// The variables that point the headless runner's Skill Library at a test server. The application
// never reads them.
inline constexpr const char* kTestSkillWebOriginVariable = "BRIMVELLION_TEST_SKILL_WEB_ORIGIN";
inline constexpr const char* kTestSkillDownloadOriginVariable =
    "BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN";

// The fixed Skill origins, each replaced by its test variable when that is set (the empty value
// included) and passes the base URL check, normalised as the check returns it. A refused value
// answers "{variable}: invalid_base_url: {message}".
std::expected<SkillOrigins, std::string> skill_origins_from_environment();

}  // namespace brim
