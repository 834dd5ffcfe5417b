// Changes to existing nodes and to the project's viewport.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "desktop_core/graph/core.h"

namespace brim {

// Title, content and position of one node; absent values leave their columns alone. The
// projectId is checked only when given. Emits "nodes-updated".
Result<AssetNode> apply_node_update(DesktopCore& core, std::optional<std::string_view> project_id,
                                    std::string_view id, std::optional<std::string> title,
                                    std::optional<std::string> content, std::optional<double> x,
                                    std::optional<double> y);

// Positions of many nodes in one transaction. Emits "nodes-updated" with the ids in list order.
Result<void> apply_node_positions(DesktopCore& core, std::string_view project_id,
                                  std::span<const NodePosition> positions);

// Merges `patch` into a node's preview metadata, optionally moving it. Emits "nodes-updated".
Result<AssetNode> apply_preview_meta(DesktopCore& core, std::string_view project_id,
                                     std::string_view id, const nlohmann::json& patch,
                                     const std::optional<NodePosition>& position);

// Stores the canvas viewport in project.json. Emits "viewport-updated".
Result<void> save_project_viewport(DesktopCore& core, std::string viewport);

}  // namespace brim
