/*
 * Turns lineage-graph records into JSON in two ways. The first builds nlohmann trees: ordered_json
 * for the front end and json for the agent, both from the same templated builders. The second
 * appends front-end text straight into a string through ObjectWriter, splicing held JsonText
 * columns in unchanged. The tree builders and the direct writers emit the same keys in the same
 * order, so a change to one path must be mirrored in the other. NodePosition is only read, through
 * json::Reader, with field indexes mapped to members.
 */
#include "storage/db/graph_records.h"

#include <array>
#include <type_traits>

#include "common/json_writer.h"

namespace brim {

namespace {

// Writes `"key":` after a separator when needed.
class ObjectWriter {
 public:
  // The constructor writes the opening brace, so close() must be called exactly once after the
  // last key to balance it.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void key(std::string_view k) {
    // first_ suppresses the comma before the first key. For example, keys id then type give
    // {"id":…,"type":…}.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);  // our keys need no escaping
    out_ += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::append_quoted(out_, v);
  }
  void optional_text(std::string_view k, const std::optional<std::string>& v) {
    // An absent optional writes no key at all, matching set_optional in the tree form.
    if (v) text(k, *v);
  }
  void optional_number(std::string_view k, const std::optional<double>& v) {
    if (!v) return;
    key(k);
    out_ += json::format_double(*v);
  }
  // json_text is appended verbatim, so it must already be one complete JSON value.
  void raw(std::string_view k, std::string_view json_text) {
    key(k);
    out_.append(json_text);
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class J, class S>
void set_optional(J& out, const char* key, const std::optional<S>& value) {
  // An empty optional leaves the key out of the object entirely.
  if (value) out[key] = *value;
}

template <class J>
J parents_value(const std::vector<std::string>& ids) {
  J arr = J::array();
  for (const auto& id : ids) arr.push_back(id);
  return arr;
}

// ---- Both value forms ----
// The front-end form is an ordered_json (keys in field order); the agent form a json (keys in
// ascending byte order at every depth). The fields and their rules are the same.

template <class J>
J held_value(const JsonText& text) {
  // For ordered_json this takes ordered_value, so held values keep their ascending key order
  // instead of insertion order from a re-sort.
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    return text.ordered_value();
  } else {
    return text.value();
  }
}

template <class J>
J node_value(const AssetNode& n) {
  J out = J::object();
  out["id"] = n.id;
  out["type"] = n.type;
  set_optional(out, "content", n.content);
  set_optional(out, "filePath", n.file_path);
  if (n.preview_meta) out["previewMeta"] = held_value<J>(*n.preview_meta);
  set_optional(out, "title", n.title);
  out["createdAt"] = n.created_at;
  set_optional(out, "posX", n.pos_x);
  set_optional(out, "posY", n.pos_y);
  out["inGallery"] = n.in_gallery;
  return out;
}

template <class J>
J edge_value(const AssetEdge& e) {
  J out = J::object();
  out["id"] = e.id;
  out["parentNodeIds"] = parents_value<J>(e.parent_node_ids);
  out["childNodeId"] = e.child_node_id;
  out["capability"] = e.capability;
  out["provider"] = e.provider;
  set_optional(out, "model", e.model);
  out["params"] = held_value<J>(e.params);
  // taskStatus is the one optional that keeps its key when absent, written as null.
  out["taskStatus"] = e.task_status ? J(*e.task_status) : J(nullptr);
  set_optional(out, "billingStatus", e.billing_status);
  set_optional(out, "taskRef", e.task_ref);
  set_optional(out, "cost", e.cost);
  set_optional(out, "error", e.error);
  out["createdAt"] = e.created_at;
  set_optional(out, "skillRef", e.skill_ref);
  set_optional(out, "stepRef", e.step_ref);
  set_optional(out, "idempotencyKey", e.idempotency_key);
  return out;
}

template <class J>
J graph_value(const ProjectGraph& g) {
  J nodes = J::array();
  for (const auto& n : g.nodes) nodes.push_back(node_value<J>(n));
  J edges = J::array();
  for (const auto& e : g.edges) edges.push_back(edge_value<J>(e));
  J out = J::object();
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  return out;
}

}  // namespace

nlohmann::ordered_json to_frontend_value(const AssetNode& n) {
  return node_value<nlohmann::ordered_json>(n);
}
nlohmann::ordered_json to_frontend_value(const AssetEdge& e) {
  return edge_value<nlohmann::ordered_json>(e);
}
nlohmann::ordered_json to_frontend_value(const ProjectGraph& g) {
  return graph_value<nlohmann::ordered_json>(g);
}

nlohmann::json to_agent_value(const AssetNode& n) { return node_value<nlohmann::json>(n); }
nlohmann::json to_agent_value(const AssetEdge& e) { return edge_value<nlohmann::json>(e); }
nlohmann::json to_agent_value(const ProjectGraph& g) { return graph_value<nlohmann::json>(g); }


// ---- Front-end form written directly ----

void append_frontend_json(std::string& out, const AssetNode& n) {
  ObjectWriter w(out);
  w.text("id", n.id);
  w.text("type", n.type);
  w.optional_text("content", n.content);
  w.optional_text("filePath", n.file_path);
  if (n.preview_meta) w.raw("previewMeta", n.preview_meta->text());
  w.optional_text("title", n.title);
  w.text("createdAt", n.created_at);
  w.optional_number("posX", n.pos_x);
  w.optional_number("posY", n.pos_y);
  // The bool goes in as a raw literal because ObjectWriter has no boolean helper.
  w.raw("inGallery", n.in_gallery ? "true" : "false");
  w.close();
}

void append_frontend_json(std::string& out, const AssetEdge& e) {
  ObjectWriter w(out);
  w.text("id", e.id);
  // The array text is appended straight to out after key(). The writer needs no notice of it
  // because first_ is already false and the next key adds its comma.
  w.key("parentNodeIds");
  out.push_back('[');
  for (std::size_t i = 0; i < e.parent_node_ids.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, e.parent_node_ids[i]);
  }
  out.push_back(']');
  w.text("childNodeId", e.child_node_id);
  w.text("capability", e.capability);
  w.text("provider", e.provider);
  w.optional_text("model", e.model);
  w.raw("params", e.params.text());
  if (e.task_status) {
    w.text("taskStatus", *e.task_status);
  } else {
    // Writing a raw null keeps the key present, matching the tree form.
    w.raw("taskStatus", "null");
  }
  w.optional_text("billingStatus", e.billing_status);
  w.optional_text("taskRef", e.task_ref);
  w.optional_number("cost", e.cost);
  w.optional_text("error", e.error);
  w.text("createdAt", e.created_at);
  w.optional_text("skillRef", e.skill_ref);
  w.optional_text("stepRef", e.step_ref);
  w.optional_text("idempotencyKey", e.idempotency_key);
  w.close();
}

void append_frontend_json(std::string& out, const ProjectGraph& g) {
  // The outer object is written by hand rather than with ObjectWriter. An empty graph gives
  // {"nodes":[],"edges":[]}.
  out += "{\"nodes\":[";
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    if (i) out.push_back(',');
    append_frontend_json(out, g.nodes[i]);
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    if (i) out.push_back(',');
    append_frontend_json(out, g.edges[i]);
  }
  out += "]}";
}

std::string frontend_json(const AssetNode& node) {
  std::string out;
  append_frontend_json(out, node);
  return out;
}

std::string frontend_json(const std::vector<AssetNode>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out.push_back(',');
    append_frontend_json(out, nodes[i]);
  }
  out.push_back(']');
  return out;
}

std::string frontend_json(const AssetEdge& edge) {
  std::string out;
  append_frontend_json(out, edge);
  return out;
}

std::string frontend_json(const ProjectGraph& graph) {
  std::string out;
  // This is only a capacity hint and the string grows past it if needed. For example, 10 nodes and
  // 5 edges reserve 64 + 300 × 15 = 4564 bytes.
  out.reserve(64 + 300 * (graph.nodes.size() + graph.edges.size()));
  append_frontend_json(out, graph);
  return out;
}

// ---- NodePosition ----

namespace {

// The callback's index i follows this order: 0 is id, 1 is x, 2 is y.
constexpr std::array<json::FieldSpec, 3> kNodePositionFields = {{
    {"id", json::Presence::kRequired},
    {"x", json::Presence::kRequired},
    {"y", json::Presence::kRequired},
}};

}  // namespace

json::JResult<NodePosition> read_node_position(json::Reader& reader) {
  NodePosition p;
  auto r = reader.read_record({"struct NodePosition", kNodePositionFields},
                              [&](std::size_t i, json::Reader& fr) -> json::JResult<void> {
                                // Index 0 is the only string field; every other index is a
                                // coordinate read as a double.
                                if (i == 0) {
                                  auto id = fr.read_string();
                                  if (!id) return std::unexpected(id.error());
                                  p.id = std::move(*id);
                                  return {};
                                }
                                // A failed read is returned unchanged, so the error carries the
                                // reader's own message.
                                auto v = fr.read_f64();
                                if (!v) return std::unexpected(v.error());
                                (i == 1 ? p.x : p.y) = *v;
                                return {};
                              });
  // Errors from the callback or from the record reader itself are forwarded, and p is returned
  // only when every field was read.
  if (!r) return std::unexpected(r.error());
  return p;
}

json::JResult<NodePosition> parse_node_position(std::string_view text) {
  // read_document applies read_node_position to the whole text.
  return json::read_document<NodePosition>(text, read_node_position);
}

}  // namespace brim
