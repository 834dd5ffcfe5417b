// The application's own URL schemes and the origin of the embedded front-end.
#pragma once

#include <string_view>

namespace brim::shell {

// brimapp://localhost/ serves the embedded front-end.
inline constexpr std::string_view kAppScheme = "brimapp";
// brimasset://localhost/<percent-encoded absolute path> serves project files in the asset scope.
inline constexpr std::string_view kAssetScheme = "brimasset";
inline constexpr std::string_view kAppOrigin = "brimapp://localhost";
inline constexpr std::string_view kAppUrlPrefix = "brimapp://localhost/";
inline constexpr std::string_view kAssetUrlPrefix = "brimasset://localhost/";
// What the window "main" loads first.
inline constexpr std::string_view kStartUrl = "brimapp://localhost/index.html";

}  // namespace brim::shell
