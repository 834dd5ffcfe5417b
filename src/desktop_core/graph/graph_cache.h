// What the core remembers of the open project's lineage graph between operations, so that the
// operations of the user-interface thread do not read the whole graph every time.
//
// It holds only what those operations decide by: each node's order, position and asset path,
// and each edge's parents, child and whether its generation is in flight. Every use starts with
// `refresh`, which reloads everything when the database changed behind the cache (another
// connection or process committed: `PRAGMA data_version` moved) or when nothing is cached. The
// core's own writes go through the same connection, which does not move the data version, so each
// writer tells the cache what it changed, or invalidates it.
//
// Owned by the ActiveProject; used under the core state lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "desktop_core/graph/cell_set.h"
#include "desktop_core/graph/placement.h"
#include "storage/db/graph_records.h"
#include "storage/db/lineage_db.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"

namespace brim {

class GraphCache {
 public:
  struct Node {
    std::string created_at;
    std::uint64_t seq = 0;  // load order among equal creation times; new nodes come last
    std::optional<double> pos_x;
    std::optional<double> pos_y;
    std::optional<std::string> file_path;
  };
  struct Edge {
    std::vector<std::string> parents;
    std::string child;
    bool in_flight = false;
  };

  // Makes the cache match the database, reading the whole graph when needed. On failure the
  // cache stays empty and the message is the graph reader's.
  MsgResult<void> refresh(LineageDb& db);
  // Forgets everything; the next refresh reads the graph again.
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }

  std::size_t node_count() const { return nodes_.size(); }
  const Node* node(const std::string& id) const;
  // The grid position for a new node without parents.
  CanvasPoint place_origin() const;

  // The requested nodes and all their descendants.
  std::unordered_set<std::string> collect_descendants(std::span<const std::string> roots) const;
  // The ids of every edge whose child or one of whose parents is in `nodes`.
  std::vector<std::string> edges_touching(const std::unordered_set<std::string>& nodes) const;
  // True when one of these edges has a generation in flight.
  bool any_in_flight(std::span<const std::string> edge_ids) const;
  // The given nodes that have an asset path, in graph order (ascending creation time, then load
  // order).
  std::vector<std::string> with_files_in_graph_order(
      const std::unordered_set<std::string>& nodes) const;

  // After the core's own writes through the cached connection:
  void node_added(const AssetNode& node);
  void node_moved(const std::string& id, std::optional<double> x, std::optional<double> y);
  void nodes_deleted(const std::unordered_set<std::string>& nodes,
                     std::span<const std::string> edge_ids);

  static bool edge_in_flight(const AssetEdge& edge);

 private:
  void add_edge(const std::string& id, Edge edge);

  bool valid_ = false;
  std::int64_t data_version_ = 0;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::string, Node> nodes_;
  CellSet cells_;
  std::unordered_map<std::string, Edge> edges_;
  // Edge ids by the node that is their parent, and by their child.
  std::unordered_map<std::string, std::vector<std::string>> out_edges_;
  std::unordered_map<std::string, std::vector<std::string>> in_edges_;
};

}  // namespace brim
