/*
 * Builds a change notice's JSON with projectId, kind and nodeIds in that order.
 */
#include "desktop_core/graph/core_event.h"

namespace brim {

nlohmann::ordered_json change_to_json(const DesktopCoreChange& change) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["projectId"] = change.project_id;
  j["kind"] = change.kind;
  // Set before filling, so a notice with no ids still gives [].
  j["nodeIds"] = nlohmann::ordered_json::array();
  for (const auto& id : change.node_ids) j["nodeIds"].push_back(id);
  return j;
}

}  // namespace brim
