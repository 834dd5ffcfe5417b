#include "storage/db/lineage_read.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "storage/db/schema.h"

namespace brim {

namespace {

using db::ColumnType;
using db::Statement;

constexpr std::string_view kNodeByIdQuery = "SELECT " BRIM_NODE_COLUMNS " FROM node WHERE id = ?1";
constexpr std::string_view kNodeQuery =
    "SELECT " BRIM_NODE_COLUMNS " FROM node ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kEdgeQuery =
    "SELECT " BRIM_EDGE_COLUMNS " FROM edge ORDER BY created_at ASC, rowid ASC";
// The Gallery's view: no sort, and only the rows the Gallery can use.
constexpr std::string_view kGalleryNodeQuery =
    "SELECT " BRIM_NODE_COLUMNS " FROM node WHERE in_gallery = 1 ORDER BY rowid ASC";
// Each edge looks its child up by the node table's key, rather than the whole Gallery being
// gathered into a temporary index first, which cost as much as reading the nodes again.
constexpr std::string_view kGalleryEdgeQuery =
    "SELECT " BRIM_EDGE_COLUMNS
    " FROM edge WHERE EXISTS (SELECT 1 FROM node WHERE node.id = "
    "edge.child_node_id AND node.in_gallery = 1) ORDER BY rowid ASC";

// UTF-8 check with a fast path for ASCII, which is nearly all of what the columns hold.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) return is_valid_utf8(s.substr(i));
    i += 8;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return is_valid_utf8(s.substr(i));
  }
  return true;
}

// Reads the columns of the current row by the column value rules. The first fault is
// kept as its description; later reads of the row are skipped by the caller checking `ok()`.
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : s_(stmt) {}

  bool ok() const { return !fault_; }
  const std::string& fault() const { return *fault_; }

  std::string required_text(int col) {
    if (fault_) return {};
    const ColumnType t = s_.column_type(col);
    if (t != ColumnType::kText) {
      wrong_type(col, t, "TEXT");
      return {};
    }
    return checked_text(col);
  }

  std::optional<std::string> optional_text(int col) {
    if (fault_) return std::nullopt;
    const ColumnType t = s_.column_type(col);
    if (t == ColumnType::kNull) return std::nullopt;
    if (t != ColumnType::kText) {
      wrong_type(col, t, "TEXT or NULL");
      return std::nullopt;
    }
    return checked_text(col);
  }

  // A view of required text, valid until the next step.
  std::string_view required_text_view(int col) {
    if (fault_) return {};
    const ColumnType t = s_.column_type(col);
    if (t != ColumnType::kText) {
      wrong_type(col, t, "TEXT");
      return {};
    }
    const std::string_view text = s_.column_text(col);
    if (!valid_utf8(text)) invalid_utf8(col);
    return text;
  }

  // The text of a JSON column (NULL gives nullopt when `required` is false). Its UTF-8 check is
  // left to the JSON reading, which checks every string and refuses any other non-ASCII byte;
  // only when that reading fails, or a later column faults, is the text checked here, so that
  // the row message still names the first faulty column.
  std::optional<std::string_view> json_text_view(int col, bool required) {
    if (fault_) return std::nullopt;
    const ColumnType t = s_.column_type(col);
    if (t == ColumnType::kNull && !required) return std::nullopt;
    if (t != ColumnType::kText) {
      wrong_type(col, t, required ? "TEXT" : "TEXT or NULL");
      return std::nullopt;
    }
    const std::string_view text = s_.column_text(col);
    unchecked_[unchecked_count_++] = {col, text};
    return text;
  }

  // After a failed JSON reading of column `col`: true (and the row fault set) when the column's
  // text is not valid UTF-8, which makes it a row failure rather than a JSON one.
  bool utf8_fault_of(int col, std::string_view text) {
    if (valid_utf8(text)) return false;
    invalid_utf8(col);
    return true;
  }

  std::optional<double> optional_number(int col) {
    if (fault_) return std::nullopt;
    switch (s_.column_type(col)) {
      case ColumnType::kNull: return std::nullopt;
      case ColumnType::kFloat: return s_.column_double(col);
      case ColumnType::kInteger: return static_cast<double>(s_.column_int64(col));
      default: wrong_type(col, s_.column_type(col), "REAL, INTEGER or NULL"); return std::nullopt;
    }
  }

  bool flag(int col) {
    if (fault_) return false;
    const ColumnType t = s_.column_type(col);
    if (t != ColumnType::kInteger) {
      wrong_type(col, t, "INTEGER");
      return false;
    }
    return s_.column_int64(col) != 0;
  }

 private:
  std::string checked_text(int col) {
    const std::string_view text = s_.column_text(col);
    if (!valid_utf8(text)) {
      invalid_utf8(col);
      return {};
    }
    return std::string(text);
  }

  // An earlier JSON column with invalid UTF-8 is the row's first fault.
  bool earlier_json_fault(int col) {
    for (int i = 0; i < unchecked_count_; ++i) {
      const auto& [json_col, text] = unchecked_[i];
      if (json_col < col && !valid_utf8(text)) {
        fault_ = fmt::format("column {} (index {}) holds text that is not valid UTF-8",
                             s_.column_name(json_col), json_col);
        return true;
      }
    }
    return false;
  }

  void wrong_type(int col, ColumnType found, std::string_view expected) {
    if (earlier_json_fault(col)) return;
    fault_ = fmt::format("column {} (index {}) holds {}, expected {}", s_.column_name(col), col,
                         db::column_type_name(found), expected);
  }
  void invalid_utf8(int col) {
    if (earlier_json_fault(col)) return;
    fault_ = fmt::format("column {} (index {}) holds text that is not valid UTF-8",
                         s_.column_name(col), col);
  }

  const Statement& s_;
  std::optional<std::string> fault_;
  std::pair<int, std::string_view> unchecked_[2];
  int unchecked_count_ = 0;
};

// A JSON array of strings, in order, duplicates kept. Simple arrays (strings without escapes)
// are read directly; anything else goes through the strict reader for its exact messages.
json::JResult<std::vector<std::string>> parse_parent_ids(std::string_view text) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Sized up front: a vector that grows frees its old buffer mid-row, which in a heap full of
  // the previous graph's free chunks makes glibc consolidate again and again.
  ids.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  bool simple = n >= 2 && text[0] == '[';
  if (simple) {
    i = 1;
    if (text[i] == ']') {
      simple = i + 1 == n;
    } else {
      while (true) {
        if (i >= n || text[i] != '"') {
          simple = false;
          break;
        }
        const std::size_t start = ++i;
        while (i < n && text[i] != '"' && text[i] != '\\' &&
               static_cast<unsigned char>(text[i]) >= 0x20) {
          ++i;
        }
        if (i >= n || text[i] != '"') {
          simple = false;
          break;
        }
        ids.emplace_back(text.substr(start, i - start));
        ++i;
        if (i < n && text[i] == ',') {
          ++i;
          continue;
        }
        simple = i + 1 == n && text[i] == ']';
        break;
      }
    }
  }
  if (simple) return ids;  // the column was checked for valid UTF-8 already

  ids.clear();
  return json::read_document<std::vector<std::string>>(
      text, [](json::Reader& r) -> json::JResult<std::vector<std::string>> {
        std::vector<std::string> out;
        auto seq = r.read_sequence("a sequence", [&](json::Reader& er) -> json::JResult<void> {
          auto s = er.read_string("a string");
          if (!s) return std::unexpected(s.error());
          out.push_back(std::move(*s));
          return {};
        });
        if (!seq) return std::unexpected(seq.error());
        return out;
      });
}

std::unexpected<std::string> read_failure(std::string_view what, std::string_view description) {
  return std::unexpected(fmt::format("{}: {}", what, description));
}

MsgResult<std::vector<AssetNode>> load_nodes(LineageDb& db, std::string_view query,
                                             std::optional<std::string_view> id = std::nullopt,
                                             std::size_t expected = 0) {
  auto stmt = db.database().prepare(query);
  if (!stmt) return read_failure("Could not prepare node query", stmt.error().message);
  if (id) {
    if (auto bound = stmt->bind_text(1, *id); !bound) {
      return read_failure("Could not query nodes", bound.error().message);
    }
  }
  // Binding is all that could fail before the first step; a failing first step is a row failure.
  std::vector<AssetNode> nodes;
  nodes.reserve(expected);
  while (true) {
    auto row = stmt->step();
    if (!row) return read_failure("Could not read node row", row.error().message);
    if (!*row) break;
    RowReader r(*stmt);
    AssetNode node;
    node.id = r.required_text(0);
    node.type = r.required_text(1);
    node.content = r.optional_text(2);
    node.file_path = r.optional_text(3);
    const std::optional<std::string_view> preview = r.json_text_view(4, false);
    node.title = r.optional_text(5);
    node.created_at = r.required_text(6);
    node.pos_x = r.optional_number(7);
    node.pos_y = r.optional_number(8);
    node.in_gallery = r.flag(9);
    if (!r.ok()) return read_failure("Could not read node row", r.fault());
    if (preview) {
      auto parsed = JsonText::parse(*preview);
      if (!parsed) {
        if (r.utf8_fault_of(4, *preview)) return read_failure("Could not read node row", r.fault());
        return read_failure("Could not parse preview_meta JSON", parsed.error().to_string());
      }
      node.preview_meta = std::move(*parsed);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

MsgResult<std::vector<AssetEdge>> read_edges(LineageDb& db, std::string_view query,
                                             std::size_t expected = 0) {
  auto stmt = db.database().prepare(query);
  if (!stmt) return read_failure("Could not prepare edge query", stmt.error().message);
  std::vector<AssetEdge> edges;
  edges.reserve(expected);
  while (true) {
    auto row = stmt->step();
    if (!row) return read_failure("Could not read edge row", row.error().message);
    if (!*row) break;
    RowReader r(*stmt);
    AssetEdge edge;
    edge.id = r.required_text(0);
    const std::string_view parents = r.required_text_view(1);
    edge.child_node_id = r.required_text(2);
    edge.capability = r.required_text(3);
    edge.provider = r.required_text(4);
    edge.model = r.optional_text(5);
    const std::optional<std::string_view> params = r.json_text_view(6, true);
    edge.task_status = r.optional_text(7);
    edge.billing_status = r.optional_text(8);
    edge.task_ref = r.optional_text(9);
    edge.cost = r.optional_number(10);
    edge.error = r.optional_text(11);
    edge.created_at = r.required_text(12);
    edge.skill_ref = r.optional_text(13);
    edge.step_ref = r.optional_text(14);
    edge.idempotency_key = r.optional_text(15);
    edge.owner_account_id = r.optional_text(16);
    if (!r.ok()) return read_failure("Could not read edge row", r.fault());
    auto ids = parse_parent_ids(parents);
    if (!ids) {
      // A params column with invalid UTF-8 is a row failure, which comes before any parse.
      if (r.utf8_fault_of(6, *params)) return read_failure("Could not read edge row", r.fault());
      return read_failure("Could not parse parent_node_ids JSON", ids.error().to_string());
    }
    edge.parent_node_ids = std::move(*ids);
    auto parsed = JsonText::parse(*params);
    if (!parsed) {
      if (r.utf8_fault_of(6, *params)) return read_failure("Could not read edge row", r.fault());
      return read_failure("Could not parse params JSON", parsed.error().to_string());
    }
    edge.params = std::move(*parsed);
    edges.push_back(std::move(edge));
  }
  return edges;
}

// The number of rows of `table` ("node" or "edge"), to size the lists before they are read: a
// list of a large graph that grows by doubling moves every record again and again and touches
// twice the memory. Only a hint: 0 when it cannot be had.
std::size_t row_count_hint(LineageDb& db, std::string_view sql) {
  auto stmt = db.database().prepare_cached(sql);
  if (!stmt) return 0;
  auto row = (*stmt)->step();
  std::size_t count = 0;
  if (row && *row && (*stmt)->column_type(0) == ColumnType::kInteger) {
    count = static_cast<std::size_t>(std::max<std::int64_t>((*stmt)->column_int64(0), 0));
  }
  return count;
}

// Both queries inside one read transaction (or the caller's).
MsgResult<ProjectGraph> read_graph(LineageDb& db, std::string_view node_query,
                                   std::string_view edge_query, bool whole) {
  // The snapshot is taken at the first step of the node query and serves the edge query too.
  std::optional<db::Transaction> tx;
  if (!db.database().in_transaction()) {
    auto begun = db::Transaction::begin(db.database(), db::Transaction::Mode::kDeferred);
    if (!begun) return read_failure("Could not start graph read", begun.error().message);
    tx.emplace(std::move(*begun));
  }
  ProjectGraph graph;
  const std::size_t node_rows = whole ? row_count_hint(db, "SELECT count(*) FROM node") : 0;
  ASSIGN_OR_RETURN(graph.nodes, load_nodes(db, node_query, std::nullopt, node_rows));
  const std::size_t edge_rows = whole ? row_count_hint(db, "SELECT count(*) FROM edge") : 0;
  ASSIGN_OR_RETURN(graph.edges, read_edges(db, edge_query, edge_rows));
  if (tx) {
    if (auto r = tx->commit(); !r) return read_failure("Could not finish graph read", r.error().message);
  }
  return graph;
}

}  // namespace

MsgResult<std::vector<AssetEdge>> load_edges(LineageDb& db) { return read_edges(db, kEdgeQuery); }

MsgResult<ProjectGraph> load_graph(LineageDb& db) {
  return read_graph(db, kNodeQuery, kEdgeQuery, true);
}

MsgResult<ProjectGraph> load_gallery_graph(LineageDb& db) {
  return read_graph(db, kGalleryNodeQuery, kGalleryEdgeQuery, false);
}

MsgResult<AssetNode> read_node_row(LineageDb& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto nodes, load_nodes(db, kNodeByIdQuery, id));
  if (nodes.empty()) return std::unexpected(fmt::format("Node not found: {}", id));
  return std::move(nodes.front());
}

MsgResult<AssetNode> find_node(LineageDb& db, std::string_view id) {
  ASSIGN_OR_RETURN(ProjectGraph graph, load_graph(db));
  for (AssetNode& node : graph.nodes) {
    if (node.id == id) return std::move(node);
  }
  return std::unexpected(fmt::format("Node not found: {}", id));
}

}  // namespace brim
