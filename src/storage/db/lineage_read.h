// The read side of a project's lineage database: the whole graph, or one node of it.
//
// Rows become `AssetNode` / `AssetEdge` by the column value rules: a column of the wrong
// storage class, or text that is not valid UTF-8, fails the read with a message (never a crash);
// the JSON columns are validated and held in canonical form (JsonText).
//
// Two choices made for the desktop core's graph cache:
// - `load_graph` reads the nodes and the edges inside one read transaction, so a graph never
//   holds an edge whose child row was committed after the nodes were read.
// - Rows with the same `created_at` come in rowid order (`ORDER BY created_at, rowid`), so any
//   cache can reproduce the order exactly.
//
// No lock is taken here; the caller uses the connection from one thread at a time.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/db/graph_records.h"
#include "storage/db/lineage_db.h"

namespace brim {

// All nodes, then all edges, each by ascending (created_at, rowid). When the connection is
// already inside a transaction, that transaction's view is read.
MsgResult<ProjectGraph> load_graph(LineageDb& db);

// What the Gallery reads of a project: the nodes in the Gallery and the edges that produce them,
// each in rowid order instead of creation order (the Gallery orders its hits itself), with the
// value rules and messages of load_graph. Rows outside the Gallery are not read, so they cannot
// fail it.
MsgResult<ProjectGraph> load_gallery_graph(LineageDb& db);

// The edges alone, in the same order (the second half of load_graph).
MsgResult<std::vector<AssetEdge>> load_edges(LineageDb& db);

// A copy of the first node (in load_graph order) whose id equals `id` byte for byte. Any failure
// of load_graph is returned unchanged; no match is "Node not found: {id}".
MsgResult<AssetNode> find_node(LineageDb& db, std::string_view id);

// The node with this id, read by its key alone, with the same value rules and messages. For
// callers that already know the rest of the graph reads cleanly (the desktop core's cache).
MsgResult<AssetNode> read_node_row(LineageDb& db, std::string_view id);

}  // namespace brim
