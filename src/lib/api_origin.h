// The choice of the maker's service origin at start-up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace brim
