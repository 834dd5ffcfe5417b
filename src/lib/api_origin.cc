/*
 * Chooses the service base URL from an override, the local development origin or the production
 * origin, and validates it before use. Also reads an override from the environment.
 */
#include "lib/api_origin.h"

#include <cstdlib>

#include "common/error.h"
#include "common/utf8.h"
#include "desktop_core/credentials/base_url.h"

namespace brim {

std::expected<std::string, std::string> choose_api_base_url(
    std::optional<std::string_view> override_url, bool use_local_origin) {
  const std::string_view candidate = override_url       ? *override_url
                                     : use_local_origin ? kLocalDevelopmentApiOrigin
                                                        : kProductionApiOrigin;
  auto checked = validate_backend_base_url(candidate);
  // A rejected URL becomes the command text of its validation error; there is no fallback to
  // another origin.
  if (!checked) return std::unexpected(to_command_text(checked.error()));
  return std::move(*checked);
}

std::optional<std::string> api_url_override_from_environment() {
  const char* value = std::getenv("PUBLIC_BRIMVELLION_API_URL");
  // An unset variable and one holding invalid UTF-8 both yield nullopt, so neither is passed on as
  // an override.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace brim
