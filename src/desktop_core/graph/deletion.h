// Deleting nodes together with everything generated from them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "desktop_core/graph/core.h"

namespace brim {

// Deletes the nodes and all their descendants, their edges and their asset files. Refused while
// a generation touching them is in flight. Answers the deleted ids (in no defined order) and
// emits "nodes-deleted" with them. An empty list answers an empty list and checks nothing.
Result<std::vector<std::string>> delete_nodes_with_descendants(DesktopCore& core,
                                                               std::string_view project_id,
                                                               std::span<const std::string> node_ids);
Result<std::vector<std::string>> delete_node_with_descendants(DesktopCore& core,
                                                              std::string_view project_id,
                                                              std::string_view node_id);

// The root and all its descendants over a list of edges (passes until nothing is added).
std::unordered_set<std::string> collect_descendants(const std::string& root,
                                                    std::span<const AssetEdge> edges);

}  // namespace brim
