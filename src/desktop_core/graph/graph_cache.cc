/*
 * Keeps an in-memory copy of the open project's graph. refresh rebuilds it when the database's
 * data version moved or the cache is invalid, and node_added, node_moved and apply_deletion keep
 * it in step with writes made through the same connection. Ids are interned into Refs that index
 * nodes_; ids named only by edges also get a Ref but stay not present. plan_deletion works out a
 * removal from the cached links, and its Refs are only meaningful for the load that produced them.
 */
#include "desktop_core/graph/graph_cache.h"

#include <algorithm>

namespace brim {

// An edge with a status is in flight only while it is queued or running. An edge without a status
// counts as in flight when it carries an idempotency key.
bool GraphCache::edge_in_flight(const AssetEdge& edge) {
  if (edge.task_status) return *edge.task_status == "queued" || *edge.task_status == "running";
  return edge.idempotency_key.has_value();
}

void GraphCache::clear() {
  // data_version_ and next_seq_ are left as they are; refresh sets both again after a successful
  // load.
  valid_ = false;
  present_count_ = 0;
  refs_.clear();
  nodes_.clear();
  edges_.clear();
  cells_.clear();
}

// A new id takes the next index of nodes_, so refs_ and nodes_ always grow together. For example,
// interning "a", "b", "a" gives 0, 1, 0.
GraphCache::Ref GraphCache::intern(const std::string& id) {
  auto [it, inserted] = refs_.try_emplace(id, static_cast<Ref>(nodes_.size()));
  if (inserted) {
    nodes_.emplace_back();
    nodes_.back().id = id;
  }
  return it->second;
}

const GraphCache::Node* GraphCache::find(std::string_view id) const {
  // The lookup builds a std::string key because refs_ is keyed by std::string. Ids that exist only
  // as edge ends are reported as absent.
  auto it = refs_.find(std::string(id));
  if (it == refs_.end() || !nodes_[it->second].present) return nullptr;
  return &nodes_[it->second];
}

void GraphCache::occupy(const Node& node, bool add) {
  // A node without both coordinates occupies no cell. Callers take the old cell out before
  // changing a position and put the new one in after, so cells_ follows the current positions.
  if (!node.pos_x || !node.pos_y) return;
  const auto cell = canvas_cell(*node.pos_x, *node.pos_y);
  if (add) {
    cells_.add(cell);
  } else {
    cells_.remove(cell);
  }
}

MsgResult<void> GraphCache::refresh(LineageDb& db) {
  ASSIGN_OR_RETURN(std::int64_t version, db.data_version());
  if (valid_ && version == data_version_) return {};
  clear();
  // If loading fails, the cache stays cleared and invalid, and the next refresh tries again.
  ASSIGN_OR_RETURN(ProjectGraph graph, load_graph(db));
  // The graph was read in one transaction; a commit by another connection after it moves the
  // version again, so the version read before the load can only cause an extra reload.
  next_seq_ = 0;
  nodes_.reserve(graph.nodes.size());
  refs_.reserve(graph.nodes.size());
  for (auto& n : graph.nodes) {
    Node& node = nodes_[intern(n.id)];
    node.present = true;
    node.created_at = std::move(n.created_at);
    // seq records load order, which breaks ties between equal created_at values when file paths
    // are ordered.
    node.seq = next_seq_++;
    node.pos_x = n.pos_x;
    node.pos_y = n.pos_y;
    node.file_path = std::move(n.file_path);
    occupy(node, true);
    ++present_count_;
  }
  edges_.reserve(graph.edges.size());
  for (auto& e : graph.edges) {
    const Ref ref = static_cast<Ref>(edges_.size());
    Edge edge;
    edge.id = std::move(e.id);
    // An id named by an edge but missing from the node table gets a Ref that is not present. It
    // takes part in the walks but is never counted or reported as a node.
    edge.child = intern(e.child_node_id);
    edge.in_flight = edge_in_flight(e);
    for (const auto& parent : e.parent_node_ids) {
      const Ref p = intern(parent);
      // A parent listed twice is recorded once; parents ["a","a","b"] give [a,b], and the edge
      // appears once in a's out list.
      if (std::find(edge.parents.begin(), edge.parents.end(), p) == edge.parents.end()) {
        edge.parents.push_back(p);
        nodes_[p].out.push_back(ref);
      }
    }
    nodes_[edge.child].in.push_back(ref);
    edges_.push_back(std::move(edge));
  }
  data_version_ = version;
  valid_ = true;
  return {};
}

bool GraphCache::has_node(std::string_view id) const { return find(id) != nullptr; }

CanvasPoint GraphCache::place_origin() const {
  return place_on_grid([&](auto cell) { return cells_.contains(cell); }, present_count_);
}

GraphCache::DeletionPlan GraphCache::plan_deletion(std::span<const std::string> roots) const {
  DeletionPlan plan;
  std::vector<bool> doomed(nodes_.size(), false);
  std::vector<bool> touched(edges_.size(), false);
  std::vector<Ref> queue;
  for (const auto& id : roots) {
    auto it = refs_.find(id);
    // Unknown root ids are skipped, and repeated roots are queued only once.
    if (it == refs_.end() || doomed[it->second]) continue;
    doomed[it->second] = true;
    queue.push_back(it->second);
  }
  // Every child of an edge with a parent in the set joins it, level by level.
  for (std::size_t next = 0; next < queue.size(); ++next) {
    for (const Ref e : nodes_[queue[next]].out) {
      const Ref child = edges_[e].child;
      if (!doomed[child]) {
        doomed[child] = true;
        queue.push_back(child);
      }
    }
  }
  // Edges into a doomed node are taken too, including those whose parents survive.
  for (const Ref n : queue) {
    for (const Ref e : nodes_[n].out) touched[e] = true;
    for (const Ref e : nodes_[n].in) touched[e] = true;
  }
  for (Ref e = 0; e < edges_.size(); ++e) {
    if (!touched[e] || !edges_[e].alive) continue;
    plan.edge_refs.push_back(e);
    plan.edge_ids.push_back(edges_[e].id);
    if (edges_[e].in_flight) plan.in_flight = true;
  }
  std::vector<Ref> with_files;
  for (const Ref n : queue) {
    if (!nodes_[n].present) continue;
    plan.node_refs.push_back(n);
    plan.node_ids.push_back(nodes_[n].id);
    if (nodes_[n].file_path) with_files.push_back(n);
  }
  // Files are ordered by created_at and then by seq. Two nodes with the same time, loaded with seq
  // 3 and 7, list the seq-3 file first. Ids are then sorted by byte order.
  std::sort(with_files.begin(), with_files.end(), [&](Ref a, Ref b) {
    if (nodes_[a].created_at != nodes_[b].created_at) {
      return nodes_[a].created_at < nodes_[b].created_at;
    }
    return nodes_[a].seq < nodes_[b].seq;
  });
  for (const Ref n : with_files) plan.file_paths.push_back(*nodes_[n].file_path);
  std::sort(plan.node_ids.begin(), plan.node_ids.end());
  std::sort(plan.edge_ids.begin(), plan.edge_ids.end());
  return plan;
}

void GraphCache::node_added(const AssetNode& n) {
  // While the cache is invalid, nothing is recorded; the next refresh reloads.
  if (!valid_) return;
  Node& node = nodes_[intern(n.id)];
  if (!node.present) {
    node.present = true;
    node.created_at = n.created_at;
    node.seq = next_seq_++;
    node.pos_x = n.pos_x;
    node.pos_y = n.pos_y;
    node.file_path = n.file_path;
    ++present_count_;
    occupy(node, true);
    return;
  }
  // An upsert keeps the stored creation time and every value the new one leaves out.
  occupy(node, false);
  if (n.pos_x) node.pos_x = n.pos_x;
  if (n.pos_y) node.pos_y = n.pos_y;
  if (n.file_path) node.file_path = n.file_path;
  occupy(node, true);
}

void GraphCache::node_moved(std::string_view id, std::optional<double> x,
                            std::optional<double> y) {
  if (!valid_) return;
  auto it = refs_.find(std::string(id));
  // Moving a node the cache does not hold as present invalidates the cache, so the next refresh
  // reloads instead of guessing.
  if (it == refs_.end() || !nodes_[it->second].present) {
    valid_ = false;
    return;
  }
  Node& node = nodes_[it->second];
  occupy(node, false);
  if (x) node.pos_x = x;
  if (y) node.pos_y = y;
  occupy(node, true);
}

void GraphCache::apply_deletion(const DeletionPlan& plan) {
  if (!valid_) return;
  for (const Ref e : plan.edge_refs) {
    Edge& edge = edges_[e];
    // Edges are marked dead rather than removed, so every edge Ref stays a valid index. Dropping
    // them from the in and out lists keeps later plan walks away from them.
    edge.alive = false;
    for (const Ref p : edge.parents) std::erase(nodes_[p].out, e);
    std::erase(nodes_[edge.child].in, e);
  }
  for (const Ref n : plan.node_refs) {
    Node& node = nodes_[n];
    occupy(node, false);
    // The node keeps its Ref and its entry in refs_, so adding the same id again reuses that Ref
    // with a new seq.
    node.present = false;
    node.pos_x.reset();
    node.pos_y.reset();
    node.file_path.reset();
    --present_count_;
  }
}

}  // namespace brim
