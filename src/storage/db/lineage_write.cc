/*
 * Writes to a project's lineage database: node upserts and field updates, position and Gallery
 * membership batches, preview metadata merges, deletions, and the generation writes (insert,
 * lifecycle update, submission mark). Every public function turns a database failure into a
 * "<what>: <description>" message; the generation writes wrap it in a GenerationWriteError with a
 * failure kind. Writes of several rows begin a Transaction, and any early return drops it
 * uncommitted so nothing is kept. Single statements go through run_once and stay prepared on the
 * connection, while loops prepare once and rerun the statement through run. Bind numbers follow
 * the column order of BRIM_NODE_COLUMNS and BRIM_EDGE_COLUMNS, which the read side reads back by
 * index.
 */
#include "storage/db/lineage_write.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <unordered_set>

#include "common/json_writer.h"
#include "common/utf8.h"
#include "storage/db/schema.h"

namespace brim {

namespace {

using db::SqlError;
using db::SqlResult;
using db::Statement;
using db::Transaction;

// "<what>: <the database layer's description>"
std::unexpected<std::string> fail(std::string_view what, const SqlError& e) {
  return std::unexpected(fmt::format("{}: {}", what, e.message));
}
std::unexpected<std::string> fail(std::string_view what, std::string_view description) {
  return std::unexpected(fmt::format("{}: {}", what, description));
}
std::unexpected<std::string> node_not_found(std::string_view id) {
  return std::unexpected(fmt::format("Node not found: {}", id));
}
// A failure message of a generation write with its kind.
std::unexpected<GenerationWriteError> generation_failed(
    std::unexpected<std::string> message,
    GenerationWriteFailure kind = GenerationWriteFailure::kFailed) {
  // Moves the string out of the plain message so the same fail() and node_not_found() texts serve
  // the generation writes, with kFailed unless a caller names a more specific kind.
  return std::unexpected(GenerationWriteError{kind, std::move(message).error()});
}

// Returns the error of any expected-like expression from the enclosing function. The result
// variable lives only inside the if, so the macro can be used many times in one scope.
#define BRIM_SQL_TRY(expr)                                    \
  do {                                                        \
    if (auto brim_sql_r_ = (expr); !brim_sql_r_) {            \
      return std::unexpected(std::move(brim_sql_r_).error()); \
    }                                                         \
  } while (0)

// Runs a prepared statement with the binds `bind` makes, answering the changed row count.
template <class Bind>
SqlResult<std::int64_t> run(Statement& stmt, Bind&& bind) {
  // Reset first so the same statement can run again in a loop; every parameter is bound again on
  // each run before it executes.
  stmt.reset();
  BRIM_SQL_TRY(bind(stmt));
  return stmt.execute();
}

// The single-statement writes run often (one per created or moved node), so their statements
// stay prepared on the connection.
SqlResult<std::int64_t> run_once(db::Database& db, std::string_view sql,
                                 const std::function<SqlResult<void>(Statement&)>& bind) {
  // The cached statement is keyed by the SQL text, so each distinct write string here gets one
  // prepared statement per connection.
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  BRIM_SQL_TRY(bind(**stmt));
  return (*stmt)->execute();
}

// The node values, ?1 to ?10.
SqlResult<void> bind_node(Statement& s, const AssetNode& n) {
  // The order here must match BRIM_NODE_COLUMNS: id, type, content, file_path, preview_meta,
  // title, created_at, pos_x, pos_y, in_gallery. The read side reads columns 0 to 9 in that order.
  BRIM_SQL_TRY(s.bind_text(1, n.id));
  BRIM_SQL_TRY(s.bind_text(2, n.type));
  BRIM_SQL_TRY(s.bind_optional_text(3, n.content));
  BRIM_SQL_TRY(s.bind_optional_text(4, n.file_path));
  // No preview metadata is stored as NULL, which the read side turns back into an absent
  // preview_meta.
  if (n.preview_meta) {
    BRIM_SQL_TRY(s.bind_text(5, n.preview_meta->text()));
  } else {
    BRIM_SQL_TRY(s.bind_null(5));
  }
  BRIM_SQL_TRY(s.bind_optional_text(6, n.title));
  BRIM_SQL_TRY(s.bind_text(7, n.created_at));
  BRIM_SQL_TRY(s.bind_optional_double(8, n.pos_x));
  BRIM_SQL_TRY(s.bind_optional_double(9, n.pos_y));
  // Stored as 0 or 1; the read side accepts only an INTEGER in this column.
  BRIM_SQL_TRY(s.bind_int64(10, n.in_gallery ? 1 : 0));
  return {};
}

// Serializes parent ids as a compact JSON array: {"a","b"} gives ["a","b"], and an empty list
// gives []. Ids without escapes stay on the read side's fast path.
std::string parent_ids_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, ids[i]);
  }
  out.push_back(']');
  return out;
}

// The edge values, ?1 to ?17.
SqlResult<void> bind_edge(Statement& s, const AssetEdge& e, const std::string& parents) {
  BRIM_SQL_TRY(s.bind_text(1, e.id));
  BRIM_SQL_TRY(s.bind_text(2, parents));
  BRIM_SQL_TRY(s.bind_text(3, e.child_node_id));
  BRIM_SQL_TRY(s.bind_text(4, e.capability));
  BRIM_SQL_TRY(s.bind_text(5, e.provider));
  BRIM_SQL_TRY(s.bind_optional_text(6, e.model));
  BRIM_SQL_TRY(s.bind_text(7, e.params.text()));
  BRIM_SQL_TRY(s.bind_optional_text(8, e.task_status));
  BRIM_SQL_TRY(s.bind_optional_text(9, e.billing_status));
  BRIM_SQL_TRY(s.bind_optional_text(10, e.task_ref));
  BRIM_SQL_TRY(s.bind_optional_double(11, e.cost));
  BRIM_SQL_TRY(s.bind_optional_text(12, e.error));
  BRIM_SQL_TRY(s.bind_text(13, e.created_at));
  BRIM_SQL_TRY(s.bind_optional_text(14, e.skill_ref));
  BRIM_SQL_TRY(s.bind_optional_text(15, e.step_ref));
  BRIM_SQL_TRY(s.bind_optional_text(16, e.idempotency_key));
  BRIM_SQL_TRY(s.bind_optional_text(17, e.owner_account_id));
  return {};
}

// Commits `tx`; a failure (after which the transaction has been rolled back) gives `what`.
MsgResult<void> commit(Transaction& tx, std::string_view what) {
  if (auto r = tx.commit(); !r) return fail(what, r.error());
  return {};
}

// On an existing id, type is replaced, while each nullable column keeps its stored value when the
// new one is NULL. For example, a stored title "A" survives an upsert whose title is nullopt.
// created_at and in_gallery are never changed by a conflict.
constexpr std::string_view kUpsertNode =
    "INSERT INTO node (" BRIM_NODE_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET type = "
    "excluded.type, content = COALESCE(excluded.content, node.content), file_path = "
    "COALESCE(excluded.file_path, node.file_path), preview_meta = "
    "COALESCE(excluded.preview_meta, node.preview_meta), title = COALESCE(excluded.title, "
    "node.title), pos_x = COALESCE(excluded.pos_x, node.pos_x), pos_y = "
    "COALESCE(excluded.pos_y, node.pos_y)";

// A plain insert: a duplicate id is a failure here, not an update.
constexpr std::string_view kInsertNode =
    "INSERT INTO node (" BRIM_NODE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr std::string_view kInsertEdge =
    "INSERT INTO edge (" BRIM_EDGE_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

}  // namespace

// Opens no transaction of its own, so it joins the caller's transaction when there is one and
// autocommits otherwise.
MsgResult<void> upsert_node(LineageDb& db, const AssetNode& node) {
  // The preview metadata is held as canonical JSON text already (JsonText), so
  // "Could not serialize preview_meta" cannot arise here: JsonText::from_value reports it
  // where the value is made.
  auto r = run_once(db.database(), kUpsertNode, [&](Statement& s) { return bind_node(s, node); });
  if (!r) return fail("Could not insert node", r.error());
  return {};
}

MsgResult<void> upsert_nodes(LineageDb& db, std::span<const AssetNode> nodes) {
  // IMMEDIATE takes the write lock at BEGIN, so a busy database is waited out before any row is
  // written.
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kImmediate);
  if (!tx) return fail("Could not start node transaction", tx.error());
  for (const AssetNode& node : nodes) {
    // `tx` rolls back on a failure.
    RETURN_IF_ERROR(upsert_node(db, node));
  }
  return commit(*tx, "Could not commit node transaction");
}

// A nullopt argument keeps that column as stored. An id that matches no row changes 0 rows and is
// reported as not found.
MsgResult<void> update_node_row(LineageDb& db, std::string_view node_id,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& content, std::optional<double> x,
                                std::optional<double> y) {
  auto changed = run_once(
      db.database(),
      "UPDATE node SET title = COALESCE(?1, title), content = COALESCE(?2, content), pos_x = "
      "COALESCE(?3, pos_x), pos_y = COALESCE(?4, pos_y) WHERE id = ?5",
      [&](Statement& s) -> SqlResult<void> {
        BRIM_SQL_TRY(s.bind_optional_text(1, title));
        BRIM_SQL_TRY(s.bind_optional_text(2, content));
        BRIM_SQL_TRY(s.bind_optional_double(3, x));
        BRIM_SQL_TRY(s.bind_optional_double(4, y));
        return s.bind_text(5, node_id);
      });
  if (!changed) return fail("Could not update node", changed.error());
  if (*changed == 0) return node_not_found(node_id);
  return {};
}

MsgResult<void> update_node_positions_batch(LineageDb& db,
                                            std::span<const NodePosition> positions) {
  // DEFERRED: the first UPDATE takes the write lock, and nothing is read before it.
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kDeferred);
  if (!tx) return fail("Could not start node position transaction", tx.error());
  // Prepared once for the whole batch and rerun through run for each position.
  auto stmt = db.database().prepare("UPDATE node SET pos_x = ?1, pos_y = ?2 WHERE id = ?3");
  if (!stmt) return fail("Could not prepare node position update", stmt.error());
  for (const NodePosition& p : positions) {
    auto changed = run(*stmt, [&](Statement& s) -> SqlResult<void> {
      BRIM_SQL_TRY(s.bind_double(1, p.x));
      BRIM_SQL_TRY(s.bind_double(2, p.y));
      return s.bind_text(3, p.id);
    });
    if (!changed) return fail("Could not update node position", changed.error());
    // One unknown id fails the whole batch; the positions already written are not kept.
    if (*changed == 0) return node_not_found(p.id);  // `tx` rolls back
  }
  return commit(*tx, "Could not commit node position transaction");
}

MsgResult<void> set_gallery_membership_batch(LineageDb& db, std::span<const std::string> node_ids,
                                             bool in_gallery) {
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kDeferred);
  if (!tx) return fail("Could not start Gallery membership transaction", tx.error());
  auto stmt = db.database().prepare("UPDATE node SET in_gallery = ?1 WHERE id = ?2");
  if (!stmt) return fail("Could not prepare Gallery membership update", stmt.error());
  for (const std::string& id : node_ids) {
    auto changed = run(*stmt, [&](Statement& s) -> SqlResult<void> {
      BRIM_SQL_TRY(s.bind_int64(1, in_gallery ? 1 : 0));
      return s.bind_text(2, id);
    });
    if (!changed) return fail("Could not update Gallery membership", changed.error());
    if (*changed == 0) return node_not_found(id);
  }
  return commit(*tx, "Could not commit Gallery membership transaction");
}

MsgResult<void> update_preview_meta(LineageDb& db, std::string_view node_id,
                                    const nlohmann::json& patch,
                                    const std::optional<NodePosition>& position) {
  // The position is written into the same row as the metadata, so it must name that node.
  if (position && position->id != node_id) {
    return std::unexpected(std::string("Preview metadata position must target the same node"));
  }
  // IMMEDIATE, not DEFERRED: this transaction reads before it writes, and a deferred
  // read transaction in WAL mode cannot be upgraded once another connection has committed after
  // its snapshot (SQLITE_BUSY_SNAPSHOT, which the busy time-out does not wait out). Taking the
  // write lock at BEGIN makes the wait a plain busy wait, as for the other writers.
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kImmediate);
  if (!tx) return fail("Could not start preview metadata transaction", tx.error());

  constexpr std::string_view kRead = "Could not read node preview metadata";
  // The merge base: the stored object, or an empty object when the column is NULL or does not hold
  // a JSON object.
  nlohmann::json current = nlohmann::json::object();
  {
    auto stmt = db.database().prepare("SELECT preview_meta FROM node WHERE id = ?1");
    if (!stmt) return fail(kRead, stmt.error());
    if (auto b = stmt->bind_text(1, node_id); !b) return fail(kRead, b.error());
    auto row = stmt->step();
    if (!row) return fail(kRead, row.error());
    if (!*row) return node_not_found(node_id);
    const db::ColumnType type = stmt->column_type(0);
    if (type == db::ColumnType::kText) {
      const std::string_view text = stmt->column_text(0);
      // Invalid UTF-8 fails the write rather than starting over from {}.
      if (!is_valid_utf8(text)) return fail(kRead, "column preview_meta holds invalid UTF-8 text");
      // Text that is not JSON, or JSON that is not an object, starts over from {}.
      auto stored =
          json::read_document<nlohmann::json>(text, [](json::Reader& r) { return r.read_value(); });
      if (stored && stored->is_object()) current = std::move(*stored);
    } else if (type != db::ColumnType::kNull) {
      return fail(kRead, fmt::format("column preview_meta holds {}, expected TEXT or NULL",
                                     db::column_type_name(type)));
    }
  }
  // A shallow merge: each top-level key of the patch replaces the stored one whole. Stored
  // {"a":1,"b":{"c":2}} with patch {"b":{"d":3}} gives {"a":1,"b":{"d":3}}. A patch that is not an
  // object leaves the stored value unchanged, although it is still rewritten.
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) current[it.key()] = it.value();
  }

  constexpr std::string_view kUpdate = "Could not update node preview metadata";
  auto merged = JsonText::from_value(current);
  if (!merged) return fail(kUpdate, merged.error());
  // Without a position, ?3 and ?4 are NULL and COALESCE keeps the stored coordinates.
  auto changed = run_once(
      db.database(),
      "UPDATE node SET preview_meta = ?2, pos_x = COALESCE(?3, pos_x), pos_y = COALESCE(?4, "
      "pos_y) WHERE id = ?1",
      [&](Statement& s) -> SqlResult<void> {
        BRIM_SQL_TRY(s.bind_text(1, node_id));
        BRIM_SQL_TRY(s.bind_text(2, merged->text()));
        if (position) {
          BRIM_SQL_TRY(s.bind_double(3, position->x));
          return s.bind_double(4, position->y);
        }
        BRIM_SQL_TRY(s.bind_null(3));
        return s.bind_null(4);
      });
  if (!changed) return fail(kUpdate, changed.error());
  if (*changed == 0) return node_not_found(node_id);
  return commit(*tx, "Could not commit preview metadata transaction");
}

// For each id, the edges producing the node are deleted first, then the edges that list it among
// their parents (json_each over parent_node_ids), and the node last. An id with no node row is
// found only at the third step, and the edges already deleted are then rolled back with the rest.
// An id listed twice fails the same way, because the second pass finds no node left.
MsgResult<void> delete_nodes_cascade(LineageDb& db, std::span<const std::string> node_ids) {
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kDeferred);
  if (!tx) return fail("Could not start node deletion", tx.error());
  struct Step {
    std::string_view sql;
    std::string_view message;
  };
  static constexpr Step kSteps[] = {
      {"DELETE FROM edge WHERE child_node_id = ?1", "Could not delete child edges"},
      {"DELETE FROM edge WHERE id IN (SELECT e.id FROM edge e, json_each(e.parent_node_ids) j "
       "WHERE j.value = ?1)",
       "Could not delete parent edges"},
      {"DELETE FROM node WHERE id = ?1", "Could not delete node"},
  };
  // All three statements are prepared before any row is touched, so a preparation failure deletes
  // nothing.
  std::vector<Statement> stmts;
  for (const Step& step : kSteps) {
    auto stmt = db.database().prepare(step.sql);
    if (!stmt) return fail(step.message, stmt.error());
    stmts.push_back(std::move(*stmt));
  }
  for (const std::string& id : node_ids) {
    for (std::size_t i = 0; i < stmts.size(); ++i) {
      auto changed = run(stmts[i], [&](Statement& s) { return s.bind_text(1, id); });
      if (!changed) return fail(kSteps[i].message, changed.error());
      // Index 2 is the node step; the edge steps may delete nothing, since a node can have no
      // edges.
      if (i == 2 && *changed == 0) return node_not_found(id);
    }
  }
  return commit(*tx, "Could not commit node deletion");
}

// Deletes exactly the listed edges and nodes and nothing else. An edge that still points at a
// listed node and is not itself listed makes the node delete fail.
MsgResult<void> delete_node_set(LineageDb& db, std::span<const std::string> node_ids,
                                std::span<const std::string> edge_ids) {
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kDeferred);
  if (!tx) return fail("Could not start node deletion", tx.error());
  // Each list goes in as one JSON array, and one statement deletes all of its rows: the rows are
  // found through their keys either way, but one statement per row cost more than the deletes.
  auto delete_listed = [&](std::string_view sql, std::span<const std::string> ids,
                           std::string_view what) -> MsgResult<std::int64_t> {
    // An empty list runs no query and counts as 0 deleted, which matches its size of 0.
    if (ids.empty()) return 0;
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& id : ids) list.push_back(id);
    auto stmt = db.database().prepare(sql);
    if (!stmt) return fail("Could not prepare node deletion", stmt.error());
    // The whole list goes in as one parameter, for example ["n1","n2"].
    auto changed = run(*stmt, [&](Statement& st) { return st.bind_text(1, json::to_compact(list)); });
    if (!changed) return fail(what, changed.error());
    return *changed;
  };
  // Edges first: the foreign key from edge.child_node_id to node.id is enforced.
  ASSIGN_OR_RETURN(std::int64_t edges_deleted,
                   delete_listed("DELETE FROM edge WHERE id IN (SELECT value FROM json_each(?1))",
                                 edge_ids, "Could not delete edge"));
  ASSIGN_OR_RETURN(std::int64_t nodes_deleted,
                   delete_listed("DELETE FROM node WHERE id IN (SELECT value FROM json_each(?1))",
                                 node_ids, "Could not delete node"));
  // Any mismatch means a listed id was absent or repeated. For example, node_ids {"a","a"} deletes
  // 1 row against a size of 2.
  if (edges_deleted != static_cast<std::int64_t>(edge_ids.size()) ||
      nodes_deleted != static_cast<std::int64_t>(node_ids.size())) {
    // A listed row was not there (or listed twice): name the first missing one, then leave
    // everything as it was.
    tx->rollback();
    const auto missing = [&](std::string_view sql, std::span<const std::string> ids)
        -> std::optional<std::string> {
      // The views point into ids, which outlive the lambda. A second occurrence of an id is
      // reported as missing, since the deletion counted it once.
      std::unordered_set<std::string_view> seen;
      for (const std::string& id : ids) {
        auto stmt = db.database().prepare(sql);
        // A failure to prepare or bind also names the id, so some message is always produced.
        if (!stmt || !stmt->bind_text(1, id)) return id;
        auto row = stmt->step();
        if (!row || !*row || !seen.insert(id).second) return id;
      }
      return std::nullopt;
    };
    // Edges are checked first, matching the order the deletes ran in.
    if (auto id = missing("SELECT 1 FROM edge WHERE id = ?1", edge_ids)) {
      return std::unexpected(fmt::format("Edge not found: {}", *id));
    }
    if (auto id = missing("SELECT 1 FROM node WHERE id = ?1", node_ids)) return node_not_found(*id);
    // Reached when every id exists once, yet the counts did not match.
    return std::unexpected(std::string("Could not delete node: the rows changed during deletion"));
  }
  return commit(*tx, "Could not commit node deletion");
}

// The node and its producing edge are committed together or not at all. The node is inserted first
// because edge.child_node_id must reference an existing node.
MsgResult<void> insert_generation(LineageDb& db, const AssetNode& node, const AssetEdge& edge) {
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kDeferred);
  if (!tx) return fail("Could not start graph transaction", tx.error());
  auto node_r =
      run_once(db.database(), kInsertNode, [&](Statement& s) { return bind_node(s, node); });
  if (!node_r) return fail("Could not insert node", node_r.error());
  // Kept in a local so the text bound at ?2 lives until the edge insert has executed.
  const std::string parents = parent_ids_text(edge.parent_node_ids);
  auto edge_r = run_once(db.database(), kInsertEdge,
                         [&](Statement& s) { return bind_edge(s, edge, parents); });
  if (!edge_r) return fail("Could not insert edge", edge_r.error());
  return commit(*tx, "Could not commit graph transaction");
}

GenerationWriteResult<void> update_generation_lifecycle(
    LineageDb& db, std::string_view edge_id, std::string_view node_id, std::string_view title,
    const std::optional<std::string>& file_path, std::string_view task_status,
    std::optional<double> cost, const std::optional<std::string>& error,
    const std::optional<std::string>& task_ref, const std::optional<std::string>& billing_status) {
  auto tx = Transaction::begin(db.database(), Transaction::Mode::kDeferred);
  if (!tx) {
    return generation_failed(fail("Could not start generation lifecycle transaction", tx.error()));
  }

  constexpr std::string_view kNode = "Could not update generation node";
  std::optional<JsonText> preview;
  // A file path replaces the whole preview_meta with {"thumbPath": path}; nothing of the old
  // metadata is merged in. Without a path, ?3 is NULL and the stored preview is kept.
  if (file_path) {
    auto made = JsonText::from_value(nlohmann::json{{"thumbPath", *file_path}});
    if (!made) return generation_failed(fail(kNode, made.error()));
    preview = std::move(*made);
  }
  // The title is always overwritten. in_gallery is set to 1 only when the status is 'succeeded'
  // and a file path is given, and otherwise stays as stored, so this update never takes a node out
  // of the Gallery.
  auto node_r = run_once(
      db.database(),
      "UPDATE node SET title = ?1, file_path = COALESCE(?2, file_path), preview_meta = "
      "COALESCE(?3, preview_meta), in_gallery = CASE WHEN ?5 = 'succeeded' AND ?2 IS NOT NULL "
      "THEN 1 ELSE in_gallery END WHERE id = ?4",
      [&](Statement& s) -> SqlResult<void> {
        BRIM_SQL_TRY(s.bind_text(1, title));
        BRIM_SQL_TRY(s.bind_optional_text(2, file_path));
        if (preview) {
          BRIM_SQL_TRY(s.bind_text(3, preview->text()));
        } else {
          BRIM_SQL_TRY(s.bind_null(3));
        }
        BRIM_SQL_TRY(s.bind_text(4, node_id));
        return s.bind_text(5, task_status);
      });
  if (!node_r) return generation_failed(fail(kNode, node_r.error()));
  // A missing node ends the write before the edge is touched; the dropped transaction keeps
  // nothing.
  if (*node_r == 0) {
    return generation_failed(node_not_found(node_id), GenerationWriteFailure::kNodeNotFound);
  }

  // error is bound without COALESCE, so a nullopt error clears a stored one. The cost, task_ref
  // and billing_status columns keep their stored values when nullopt.
  auto edge_r = run_once(
      db.database(),
      "UPDATE edge SET task_status = ?1, cost = COALESCE(?2, cost), error = ?3, task_ref = "
      "COALESCE(?4, task_ref), billing_status = COALESCE(?5, billing_status) WHERE id = ?6",
      [&](Statement& s) -> SqlResult<void> {
        BRIM_SQL_TRY(s.bind_text(1, task_status));
        BRIM_SQL_TRY(s.bind_optional_double(2, cost));
        BRIM_SQL_TRY(s.bind_optional_text(3, error));
        BRIM_SQL_TRY(s.bind_optional_text(4, task_ref));
        BRIM_SQL_TRY(s.bind_optional_text(5, billing_status));
        return s.bind_text(6, edge_id);
      });
  if (!edge_r) return generation_failed(fail("Could not update generation edge", edge_r.error()));
  if (*edge_r == 0) {
    return generation_failed(std::unexpected(fmt::format("Edge not found: {}", edge_id)),
                             GenerationWriteFailure::kEdgeNotFound);
  }
  if (auto done = commit(*tx, "Could not commit generation lifecycle transaction"); !done) {
    return generation_failed(std::unexpected(std::move(done).error()));
  }
  return {};
}

// A compare-and-set on a single statement. params is replaced only while the edge still has this
// idempotency key and owner, still holds exactly the params text last read, and has no status,
// billing, task_ref, cost or error recorded yet. JsonText holds canonical text, so the comparison
// of ?5 is a text comparison.
GenerationWriteResult<void> mark_submission_attempt(LineageDb& db, std::string_view edge_id,
                                        std::string_view idempotency_key,
                                        std::string_view owner_account_id,
                                        const JsonText& last_read_params,
                                        const JsonText& new_params) {
  auto changed = run_once(
      db.database(),
      "UPDATE edge SET params = ?1 WHERE id = ?2 AND idempotency_key = ?3 AND owner_account_id "
      "= ?4 AND params = ?5 AND task_status IS NULL AND billing_status IS NULL AND task_ref IS "
      "NULL AND cost IS NULL AND error IS NULL",
      [&](Statement& s) -> SqlResult<void> {
        BRIM_SQL_TRY(s.bind_text(1, new_params.text()));
        BRIM_SQL_TRY(s.bind_text(2, edge_id));
        BRIM_SQL_TRY(s.bind_text(3, idempotency_key));
        BRIM_SQL_TRY(s.bind_text(4, owner_account_id));
        return s.bind_text(5, last_read_params.text());
      });
  if (!changed) {
    return generation_failed(fail("Could not mark generation submission attempt", changed.error()));
  }
  // Any changed condition (a new key, another owner, other params, or a recorded outcome) leaves 0
  // rows changed, which is reported as kIntentChanged rather than as a database failure.
  if (*changed != 1) {
    return generation_failed(
        std::unexpected(
            fmt::format("Generation submission intent changed before attempt: {}", edge_id)),
        GenerationWriteFailure::kIntentChanged);
  }
  return {};
}

}  // namespace brim
