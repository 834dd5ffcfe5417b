/*
 * Resolves the service base URL and the Skill origins at start-up. Each candidate goes through
 * `validate_backend_base_url`, and its error is turned into command text. The API override from
 * the environment is only screened for UTF-8 here; `choose_api_base_url` checks it.
 */
#include "app/api_origin.h"

#include <cstdlib>

#include "common/error.h"
#include "common/utf8.h"
#include "desktop_core/credentials/base_url.h"

namespace brim {

std::expected<std::string, std::string> choose_api_base_url(
    std::optional<std::string_view> override_url, bool use_local_origin) {
  // An override wins even when empty, then the local flag, then production.
  const std::string_view candidate = override_url       ? *override_url
                                     : use_local_origin ? kLocalDevelopmentApiOrigin
                                                        : kProductionApiOrigin;
  auto checked = validate_backend_base_url(candidate);
  if (!checked) return std::unexpected(to_command_text(checked.error()));
  return std::move(*checked);
}

std::optional<std::string> api_url_override_from_environment() {
  const char* value = std::getenv("PUBLIC_BRIMVELLION_API_URL");
  // Text that is not valid UTF-8 counts as unset rather than as an error.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

namespace {

// Replaces `origin` with the checked value of `variable` when that is set.
std::expected<void, std::string> take_test_origin(const char* variable, std::string& origin) {
  const char* value = std::getenv(variable);
  // An unset variable keeps the origin's default value.
  if (!value) return {};
  auto checked = validate_backend_base_url(value);
  if (!checked) {
    return std::unexpected(std::string(variable) + ": " + to_command_text(checked.error()));
  }
  origin = std::move(*checked);
  return {};
}

}  // namespace

std::expected<SkillOrigins, std::string> skill_origins_from_environment() {
  SkillOrigins origins;
  // The web variable is checked first; if it fails, the download variable is never read.
  if (auto web = take_test_origin(kTestSkillWebOriginVariable, origins.web); !web) {
    return std::unexpected(std::move(web).error());
  }
  if (auto download = take_test_origin(kTestSkillDownloadOriginVariable, origins.download);
      !download) {
    return std::unexpected(std::move(download).error());
  }
  return origins;
}

}  // namespace brim
