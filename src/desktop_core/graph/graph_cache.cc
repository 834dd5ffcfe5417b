#include "desktop_core/graph/graph_cache.h"

#include <algorithm>
#include <deque>

namespace brim {

bool GraphCache::edge_in_flight(const AssetEdge& edge) {
  if (edge.task_status) return *edge.task_status == "queued" || *edge.task_status == "running";
  return edge.idempotency_key.has_value();
}

MsgResult<void> GraphCache::refresh(LineageDb& db) {
  ASSIGN_OR_RETURN(std::int64_t version, db.data_version());
  if (valid_ && version == data_version_) return {};
  valid_ = false;
  nodes_.clear();
  cells_.clear();
  edges_.clear();
  out_edges_.clear();
  in_edges_.clear();
  ASSIGN_OR_RETURN(ProjectGraph graph, load_graph(db));
  // The graph was read in one transaction; a commit by another connection after it moves the
  // version again, so the version read before the load can only cause an extra reload.
  next_seq_ = 0;
  nodes_.reserve(graph.nodes.size());
  for (auto& n : graph.nodes) {
    Node node{std::move(n.created_at), next_seq_++, n.pos_x, n.pos_y, std::move(n.file_path)};
    if (node.pos_x && node.pos_y) cells_.add(canvas_cell(*node.pos_x, *node.pos_y));
    nodes_.emplace(std::move(n.id), std::move(node));
  }
  edges_.reserve(graph.edges.size());
  for (auto& e : graph.edges) {
    const bool in_flight = edge_in_flight(e);
    add_edge(e.id, Edge{std::move(e.parent_node_ids), std::move(e.child_node_id), in_flight});
  }
  data_version_ = version;
  valid_ = true;
  return {};
}

void GraphCache::add_edge(const std::string& id, Edge edge) {
  for (const auto& parent : edge.parents) {
    auto& list = out_edges_[parent];
    if (list.empty() || list.back() != id) list.push_back(id);
  }
  in_edges_[edge.child].push_back(id);
  edges_.insert_or_assign(id, std::move(edge));
}

const GraphCache::Node* GraphCache::node(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

CanvasPoint GraphCache::place_origin() const {
  return place_on_grid([&](auto cell) { return cells_.contains(cell); }, nodes_.size());
}

std::unordered_set<std::string> GraphCache::collect_descendants(
    std::span<const std::string> roots) const {
  std::unordered_set<std::string> found(roots.begin(), roots.end());
  std::deque<std::string> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto out = out_edges_.find(id);
    if (out == out_edges_.end()) continue;
    for (const auto& edge_id : out->second) {
      const auto& child = edges_.at(edge_id).child;
      if (found.insert(child).second) queue.push_back(child);
    }
  }
  return found;
}

std::vector<std::string> GraphCache::edges_touching(
    const std::unordered_set<std::string>& nodes) const {
  std::unordered_set<std::string> ids;
  for (const auto& node : nodes) {
    if (auto it = out_edges_.find(node); it != out_edges_.end()) {
      ids.insert(it->second.begin(), it->second.end());
    }
    if (auto it = in_edges_.find(node); it != in_edges_.end()) {
      ids.insert(it->second.begin(), it->second.end());
    }
  }
  return {ids.begin(), ids.end()};
}

bool GraphCache::any_in_flight(std::span<const std::string> edge_ids) const {
  for (const auto& id : edge_ids) {
    if (edges_.at(id).in_flight) return true;
  }
  return false;
}

std::vector<std::string> GraphCache::with_files_in_graph_order(
    const std::unordered_set<std::string>& ids) const {
  std::vector<std::pair<const Node*, const std::string*>> present;
  for (const auto& id : ids) {
    auto it = nodes_.find(id);
    if (it != nodes_.end() && it->second.file_path) present.emplace_back(&it->second, &id);
  }
  std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
    if (a.first->created_at != b.first->created_at) return a.first->created_at < b.first->created_at;
    return a.first->seq < b.first->seq;
  });
  std::vector<std::string> out;
  out.reserve(present.size());
  for (const auto& p : present) out.push_back(*p.second);
  return out;
}

void GraphCache::node_added(const AssetNode& n) {
  if (!valid_) return;
  auto [it, inserted] = nodes_.try_emplace(n.id);
  Node& node = it->second;
  if (!inserted && node.pos_x && node.pos_y) cells_.remove(canvas_cell(*node.pos_x, *node.pos_y));
  if (inserted) {
    node.created_at = n.created_at;
    node.seq = next_seq_++;
    node.pos_x = n.pos_x;
    node.pos_y = n.pos_y;
    node.file_path = n.file_path;
  } else {
    // An upsert keeps the stored creation time and every value the new one leaves out.
    if (n.pos_x) node.pos_x = n.pos_x;
    if (n.pos_y) node.pos_y = n.pos_y;
    if (n.file_path) node.file_path = n.file_path;
  }
  if (node.pos_x && node.pos_y) cells_.add(canvas_cell(*node.pos_x, *node.pos_y));
}

void GraphCache::node_moved(const std::string& id, std::optional<double> x,
                            std::optional<double> y) {
  if (!valid_) return;
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    valid_ = false;
    return;
  }
  Node& node = it->second;
  if (node.pos_x && node.pos_y) cells_.remove(canvas_cell(*node.pos_x, *node.pos_y));
  if (x) node.pos_x = x;
  if (y) node.pos_y = y;
  if (node.pos_x && node.pos_y) cells_.add(canvas_cell(*node.pos_x, *node.pos_y));
}

void GraphCache::nodes_deleted(const std::unordered_set<std::string>& ids,
                               std::span<const std::string> edge_ids) {
  if (!valid_) return;
  for (const auto& edge_id : edge_ids) {
    auto it = edges_.find(edge_id);
    if (it == edges_.end()) continue;
    for (const auto& parent : it->second.parents) {
      if (auto out = out_edges_.find(parent); out != out_edges_.end()) {
        std::erase(out->second, edge_id);
        if (out->second.empty()) out_edges_.erase(out);
      }
    }
    if (auto in = in_edges_.find(it->second.child); in != in_edges_.end()) {
      std::erase(in->second, edge_id);
      if (in->second.empty()) in_edges_.erase(in);
    }
    edges_.erase(it);
  }
  for (const auto& id : ids) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    if (it->second.pos_x && it->second.pos_y) {
      cells_.remove(canvas_cell(*it->second.pos_x, *it->second.pos_y));
    }
    nodes_.erase(it);
  }
}

}  // namespace brim
