// Files dropped onto the window: the web view never navigates to them; the front-end gets the
// event "brimvellion://drag-drop" instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brim::shell {

inline constexpr std::string_view kDragDropEvent = "brimvellion://drag-drop";

// {"paths": [...], "position": {"x": x, "y": y}}: the paths as people read them (bytes that are
// not UTF-8 as U+FFFD), the position in logical pixels of the web view.
std::string drag_drop_payload(const std::vector<std::filesystem::path>& paths, double x, double y);

}  // namespace brim::shell
