// Every change to the rows of a project's lineage database, plus the set-based
// deletion the desktop core uses.
//
// Each operation is a fixed statement or a short fixed sequence on one `LineageDb`, and answers
// nothing or an English failure message (the generation writes add the kind of failure). The operations take no lock: the caller holds the core
// state lock and the project's write gate (or, for the observer, the write gate alone) and uses
// the connection from one thread at a time. JSON columns are written in canonical form
// (JsonText), so a value read back and written again gives the same text.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/db/graph_records.h"
#include "storage/db/lineage_db.h"

namespace brim {

// Inserts the node, or merges it into the row with the same id: `type` is replaced, the other
// fields only by present values, `created_at` and `in_gallery` stay.
MsgResult<void> upsert_node(LineageDb& db, const AssetNode& node);

// Each node as `upsert_node` stores it, all or none, in one transaction. Messages: "Could not
// start node transaction: {}", those of `upsert_node`, "Could not commit node transaction: {}".
MsgResult<void> upsert_nodes(LineageDb& db, std::span<const AssetNode> nodes);

// Sets the present values of title, content and position of one node.
MsgResult<void> update_node_row(LineageDb& db, std::string_view node_id,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& content, std::optional<double> x,
                                std::optional<double> y);

// All positions or none.
MsgResult<void> update_node_positions_batch(LineageDb& db, std::span<const NodePosition> positions);

// Merges the entries of `patch` (when it is an object) into the node's preview metadata object
// and stores it, with the position when one is given (it must name the same node).
MsgResult<void> update_preview_meta(LineageDb& db, std::string_view node_id,
                                    const nlohmann::json& patch,
                                    const std::optional<NodePosition>& position);

// The Gallery flag of every listed node, all or none.
MsgResult<void> set_gallery_membership_batch(LineageDb& db, std::span<const std::string> node_ids,
                                             bool in_gallery);

// Deletes each listed node with the edges that produce it and the edges that list it among their
// parents, all or none (one json_each scan of every edge per id).
MsgResult<void> delete_nodes_cascade(LineageDb& db, std::span<const std::string> node_ids);

// The desktop core's deletion when it has already worked out, from a graph loaded
// under the write gate, the complete set of nodes and the edges that touch them: deletes the
// listed edges, then the listed nodes, in one transaction, each by its primary key. A listed
// id that is not there (the graph changed since it was loaded) fails the whole call; so does an
// edge left behind that still names a listed node as its child (the foreign key).
// Messages: "Could not start node deletion: {}", "Could not prepare node deletion: {}",
// "Could not delete edge: {}", "Edge not found: {id}", "Could not delete node: {}",
// "Node not found: {id}", "Could not commit node deletion: {}".
MsgResult<void> delete_node_set(LineageDb& db, std::span<const std::string> node_ids,
                                std::span<const std::string> edge_ids);

// A new node and the edge that will produce it, together or not at all.
MsgResult<void> insert_generation(LineageDb& db, const AssetNode& node, const AssetEdge& edge);

// Why a write of a running generation failed. The generation's job tells the rows that are gone
// and an intent that changed (it drops itself) from any other failure (it retries) by `kind`,
// never by the message.
enum class GenerationWriteFailure {
  kFailed,         // anything else: the database could not do the write
  kNodeNotFound,   // "Node not found: {id}"
  kEdgeNotFound,   // "Edge not found: {id}"
  kIntentChanged,  // "Generation submission intent changed before attempt: {id}"
};

struct GenerationWriteError {
  GenerationWriteFailure kind = GenerationWriteFailure::kFailed;
  std::string message;

  friend bool operator==(const GenerationWriteError&, const GenerationWriteError&) = default;
};

template <class T>
using GenerationWriteResult = std::expected<T, GenerationWriteError>;

// A generated node and its edge when the generation changes state. A node or edge that is not
// there fails the whole call with `kNodeNotFound` or `kEdgeNotFound`.
GenerationWriteResult<void> update_generation_lifecycle(
    LineageDb& db, std::string_view edge_id, std::string_view node_id, std::string_view title,
    const std::optional<std::string>& file_path, std::string_view task_status,
    std::optional<double> cost, const std::optional<std::string>& error,
    const std::optional<std::string>& task_ref, const std::optional<std::string>& billing_status);

// Replaces an edge's parameters only while its submission intent is unchanged: same idempotency
// key and owner, stored parameters equal to `last_read_params`, and no task state yet; otherwise
// `kIntentChanged` (a missing edge included).
GenerationWriteResult<void> mark_submission_attempt(LineageDb& db, std::string_view edge_id,
                                        std::string_view idempotency_key,
                                        std::string_view owner_account_id,
                                        const JsonText& last_read_params,
                                        const JsonText& new_params);

}  // namespace brim
