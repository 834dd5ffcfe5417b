// New nodes without a generation: created nodes and imported files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop_core/graph/core.h"
#include "storage/assets.h"

namespace brim {

// Creates a text node, or an empty node of a media type, in the open project. Emits
// "nodes-created".
Result<AssetNode> create_origin_node(DesktopCore& core, std::string_view project_id,
                                     std::string_view node_type, std::optional<std::string> title,
                                     std::optional<std::string> content, std::optional<double> x,
                                     std::optional<double> y);

// Copies a local file into the open project's assets and creates its node. Emits
// "nodes-created".
Result<AssetNode> import_file_node(DesktopCore& core, std::string_view project_id,
                                   std::string_view source_path, std::optional<std::string> title,
                                   std::optional<double> x, std::optional<double> y);

// One file import into the project of `db`, under whatever locks the caller holds; the node's row
// is committed only after the copy's bytes and name are on disk. With a
// `cache` (the open project's), placement uses it and the new node is added to it; without one
// the whole graph is read.
Result<AssetNode> import_local_file(LineageDb& db, GraphCache* cache,
                                    const std::filesystem::path& source,
                                    std::optional<std::string> title, std::optional<double> x,
                                    std::optional<double> y, bool in_gallery);

// A file import made up to its row: the copy in the assets folder, not yet flushed, and the node
// that is to name it (not stored, and not added to any cache).
struct PreparedImport {
  AssetNode node;
  AssetCopy copy;
};

// The first half of `import_local_file`, for callers that flush and store many imports at once.
// On failure nothing is left behind.
Result<PreparedImport> prepare_file_import(LineageDb& db, GraphCache* cache,
                                           const std::filesystem::path& source,
                                           std::optional<std::string> title,
                                           std::optional<double> x, std::optional<double> y,
                                           bool in_gallery);

// "n-" followed by a new random UUID.
std::string new_node_id();

}  // namespace brim
