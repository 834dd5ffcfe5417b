// The records of a project's lineage graph: `AssetNode`, `AssetEdge`,
// `ProjectGraph` and `NodePosition`, with their two JSON forms.
//
// - Front-end form: the keys in field order, compact. `to_frontend_value` builds it as an
//   nlohmann::ordered_json; `append_frontend_json` / `frontend_json` write the same text directly
//   (the held JSON columns are spliced in as they are), which is what a large graph answer uses.
// - Agent form: an nlohmann::json, so the keys come in ascending byte order.
//
// In both: optional fields lose their key when absent, except `taskStatus`, which is null;
// `owner_account_id` is never written; numbers are in the shortest form that reads back the same,
// whole numbers with ".0"; held JSON values (`previewMeta`, `params`) have their keys sorted at
// every depth.
//
// Plain values; copies duplicate every field, the unwritten owner account included.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "storage/db/json_text.h"

namespace brim {

struct AssetNode {
  std::string id;
  std::string type;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
  std::optional<JsonText> preview_meta;
  std::optional<std::string> title;
  std::string created_at;
  std::optional<double> pos_x;
  std::optional<double> pos_y;
  bool in_gallery = false;

  friend bool operator==(const AssetNode&, const AssetNode&) = default;
};

struct AssetEdge {
  std::string id;
  std::vector<std::string> parent_node_ids;
  std::string child_node_id;
  std::string capability;
  std::string provider;
  std::optional<std::string> model;
  JsonText params;
  std::optional<std::string> task_status;
  std::optional<std::string> billing_status;
  std::optional<std::string> task_ref;
  std::optional<double> cost;
  std::optional<std::string> error;
  std::string created_at;
  std::optional<std::string> skill_ref;
  std::optional<std::string> step_ref;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> owner_account_id;  // held and copied, never written to JSON

  friend bool operator==(const AssetEdge&, const AssetEdge&) = default;
};

struct ProjectGraph {
  std::vector<AssetNode> nodes;
  std::vector<AssetEdge> edges;

  friend bool operator==(const ProjectGraph&, const ProjectGraph&) = default;
};

// A node's canvas position as the front-end sends it. Only ever read from JSON.
struct NodePosition {
  std::string id;
  double x = 0;
  double y = 0;

  friend bool operator==(const NodePosition&, const NodePosition&) = default;
};

// ---- Front-end form ----
nlohmann::ordered_json to_frontend_value(const AssetNode& node);
nlohmann::ordered_json to_frontend_value(const AssetEdge& edge);
nlohmann::ordered_json to_frontend_value(const ProjectGraph& graph);

void append_frontend_json(std::string& out, const AssetNode& node);
void append_frontend_json(std::string& out, const AssetEdge& edge);
void append_frontend_json(std::string& out, const ProjectGraph& graph);

std::string frontend_json(const AssetNode& node);
std::string frontend_json(const std::vector<AssetNode>& nodes);  // a list answer: [node,...]
std::string frontend_json(const AssetEdge& edge);
std::string frontend_json(const ProjectGraph& graph);

// ---- Agent form ----
nlohmann::json to_agent_value(const AssetNode& node);
nlohmann::json to_agent_value(const AssetEdge& edge);
nlohmann::json to_agent_value(const ProjectGraph& graph);

// ---- NodePosition ----
// Reads {"id": text, "x": number, "y": number} (other keys ignored; the positional form
// [id, x, y] too). Integers are taken as coordinates. Errors name "struct NodePosition".
json::JResult<NodePosition> read_node_position(json::Reader& reader);
json::JResult<NodePosition> parse_node_position(std::string_view text);

}  // namespace brim
