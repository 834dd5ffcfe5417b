/*
 * Turns dropped paths and a drop point into compact JSON.
 */
#include "shell/window/drag_drop.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "platform/file_info.h"

namespace brim::shell {

std::string drag_drop_payload(const std::vector<std::filesystem::path>& paths, double x, double y) {
  // ordered_json keeps insertion order, so "paths" precedes "position"; no paths still yields an
  // empty array.
  nlohmann::ordered_json payload;
  auto& list = payload["paths"] = nlohmann::ordered_json::array();
  for (const auto& path : paths) list.push_back(platform::display_path(path));
  payload["position"] = {{"x", x}, {"y", y}};
  return json::to_compact(payload);
}

}  // namespace brim::shell
