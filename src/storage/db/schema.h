// The schema of `lineage.db`: the two tables and the index, as SQL text.
#pragma once

#include <string_view>

namespace brim::schema {

// The columns and the table constraint of `edge`, shared by the schema batch and the rebuild of
// the migration that makes `task_status` nullable.
#define BRIM_EDGE_TABLE_BODY                                                             \
  "(id TEXT PRIMARY KEY, parent_node_ids TEXT NOT NULL, child_node_id TEXT NOT NULL, "   \
  "capability TEXT NOT NULL, provider TEXT NOT NULL, model TEXT, params TEXT NOT NULL, " \
  "task_status TEXT, billing_status TEXT, task_ref TEXT, cost REAL, error TEXT, "        \
  "created_at TEXT NOT NULL, skill_ref TEXT, step_ref TEXT, idempotency_key TEXT, "      \
  "owner_account_id TEXT, FOREIGN KEY (child_node_id) REFERENCES node(id))"

#define BRIM_EDGE_INDEX "CREATE INDEX IF NOT EXISTS idx_edge_child ON edge(child_node_id);"

// The 17 columns of `edge` in table order.
#define BRIM_EDGE_COLUMNS                                                                     \
  "id, parent_node_ids, child_node_id, capability, provider, model, params, task_status, "    \
  "billing_status, task_ref, cost, error, created_at, skill_ref, step_ref, idempotency_key, " \
  "owner_account_id"

// The 10 columns of `node` in table order.
#define BRIM_NODE_COLUMNS \
  "id, type, content, file_path, preview_meta, title, created_at, pos_x, pos_y, in_gallery"

inline constexpr std::string_view kPragmaBatch =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;";

#define BRIM_NODE_TABLE_BODY                                                                    \
  "(id TEXT PRIMARY KEY, type TEXT NOT NULL, content TEXT, file_path TEXT, preview_meta TEXT, " \
  "title TEXT, created_at TEXT NOT NULL, pos_x REAL, pos_y REAL, in_gallery INTEGER NOT NULL "  \
  "DEFAULT 0 CHECK (in_gallery IN (0, 1)))"

inline constexpr std::string_view kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS node " BRIM_NODE_TABLE_BODY
    ";\n"
    "CREATE TABLE IF NOT EXISTS edge " BRIM_EDGE_TABLE_BODY ";\n" BRIM_EDGE_INDEX;

// The statements SQLite keeps in `sqlite_schema` for a database made by `kSchemaBatch` (or
// rebuilt by `kNullableTaskStatusRebuild`), by name in ascending order. A database that holds
// exactly these needs neither the schema batch nor any migration step.
inline constexpr std::string_view kCurrentSchemaQuery =
    "SELECT name, sql FROM sqlite_schema WHERE name IN ('edge', 'idx_edge_child', 'node') "
    "ORDER BY name";
inline constexpr std::string_view kCurrentSchema[] = {
    "CREATE TABLE edge " BRIM_EDGE_TABLE_BODY,
    "CREATE INDEX idx_edge_child ON edge(child_node_id)",
    "CREATE TABLE node " BRIM_NODE_TABLE_BODY,
};

// The rebuild of `edge` with a nullable `task_status`, as one batch. The rowid is copied with
// the row so that `ORDER BY created_at, rowid` keeps its order across the rebuild.
inline constexpr std::string_view kNullableTaskStatusRebuild =
    "BEGIN IMMEDIATE;\n"
    "ALTER TABLE edge RENAME TO edge_before_nullable_task_status;\n"
    "CREATE TABLE edge " BRIM_EDGE_TABLE_BODY
    ";\n"
    "INSERT INTO edge (rowid, " BRIM_EDGE_COLUMNS ") SELECT rowid, " BRIM_EDGE_COLUMNS
    " FROM edge_before_nullable_task_status;\n"
    "DROP TABLE edge_before_nullable_task_status;\n" BRIM_EDGE_INDEX "\nCOMMIT;";

}  // namespace brim::schema
