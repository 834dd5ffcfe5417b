// Gallery membership: adds nodes of the open project to its Gallery, or removes them, all or
// nothing.
//
// Runs on the caller's thread inside the common frame of a graph write (core state lock, then the
// project's lineage write gate, both held from the first check to the re-read of the graph).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop_core/graph/core.h"
#include "storage/db/graph_records.h"

namespace brim {

// Sets the Gallery flag of every listed node (a repeated id counts once) in one transaction.
// Only complete local assets may be added (`invalid_gallery_asset` otherwise); removal has no
// condition. Answers the changed nodes as stored, in graph order, and emits "nodes-updated" for
// them. Nothing is written when any id fails its checks.
Result<std::vector<AssetNode>> change_gallery_membership(DesktopCore& core,
                                                         std::string_view project_id,
                                                         std::span<const std::string> node_ids,
                                                         bool in_gallery);

}  // namespace brim
