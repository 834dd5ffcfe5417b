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
// Node and edge ids are interned once per load: the walks work on small integers, and strings
// appear only where callers hand them in or take them out.
//
// Owned by the ActiveProject; used under the core state lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "desktop_core/graph/cell_set.h"
#include "desktop_core/graph/placement.h"
#include "storage/db/graph_records.h"
#include "storage/db/lineage_db.h"
#include "storage/db/lineage_read.h"

namespace brim {

class GraphCache {
 public:
  using Ref = std::uint32_t;

  // What deleting some nodes with their descendants takes, worked out from the cache.
  struct DeletionPlan {
    std::vector<std::string> node_ids;    // the nodes and every descendant, in key order
    std::vector<std::string> edge_ids;    // every edge touching them, in key order
    bool in_flight = false;               // one of those edges has a generation in flight
    std::vector<std::string> file_paths;  // asset paths of those nodes, in graph order
    std::vector<Ref> node_refs;
    std::vector<Ref> edge_refs;
  };

  // Makes the cache match the database, reading the whole graph when needed. On failure the
  // cache stays empty and the message is the graph reader's.
  MsgResult<void> refresh(LineageDb& db);
  // Forgets everything; the next refresh reads the graph again.
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }

  std::size_t node_count() const { return present_count_; }
  bool has_node(std::string_view id) const;
  // The grid position for a new node without parents.
  CanvasPoint place_origin() const;

  // The requested nodes (all present) with every descendant, the edges that touch them and the
  // files they name.
  DeletionPlan plan_deletion(std::span<const std::string> roots) const;

  // After the core's own writes through the cached connection:
  void node_added(const AssetNode& node);
  void node_moved(std::string_view id, std::optional<double> x, std::optional<double> y);
  void apply_deletion(const DeletionPlan& plan);

  static bool edge_in_flight(const AssetEdge& edge);

 private:
  struct Node {
    std::string id;
    bool present = false;  // a row of the node table (ids named only by edges are not)
    std::string created_at;
    std::uint64_t seq = 0;  // load order among equal creation times; new nodes come last
    std::optional<double> pos_x;
    std::optional<double> pos_y;
    std::optional<std::string> file_path;
    std::vector<Ref> out;  // edges that list this node among their parents
    std::vector<Ref> in;   // edges that produce this node
  };
  struct Edge {
    std::string id;
    std::vector<Ref> parents;  // each parent once
    Ref child = 0;
    bool in_flight = false;
    bool alive = true;
  };

  void clear();
  Ref intern(const std::string& id);
  const Node* find(std::string_view id) const;
  void occupy(const Node& node, bool add);

  bool valid_ = false;
  std::int64_t data_version_ = 0;
  std::uint64_t next_seq_ = 0;
  std::size_t present_count_ = 0;
  std::unordered_map<std::string, Ref> refs_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  CellSet cells_;
};

}  // namespace brim
