// Gallery search: finds the Gallery nodes of every registered project and answers one page of
// hits, newest or oldest first, with the projects that could not be read.
//
// A search changes nothing and sends no change notice. It reads the open project through its
// open database under the core state lock (never the write gate) and every other project from its
// folder under that project's ownership lock, one project at a time. It runs on a worker of the
// blocking pool, never on the user-interface thread. Nothing is cached between searches.
//
// The work is linear in the size of the graphs in scope and the memory is bounded by the limit:
// only the Gallery's nodes and their edges are read from each project, unsorted; the hits are
// kept in a heap of `limit + 1` entries while the projects are read; and a node's asset file is
// only looked at when the node could still make the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "desktop_core/graph/core.h"
#include "storage/db/graph_records.h"
#include "storage/registry.h"

namespace brim {

inline constexpr std::uint64_t kGalleryDefaultLimit = 200;
inline constexpr std::uint64_t kGalleryMaxLimit = 500;

// The search request. Every field may be left out: a missing list is empty, a missing optional
// field is absent.
struct GalleryQuery {
  std::optional<std::string> text;
  std::vector<std::string> project_ids;
  std::vector<std::string> node_types;
  std::vector<std::string> task_states;
  std::optional<std::string> sort;  // "newest" (the default) or "oldest"
  std::optional<std::uint64_t> limit;

  friend bool operator==(const GalleryQuery&, const GalleryQuery&) = default;
};

// Reads a GalleryQuery with any subset of its camelCase keys; faults name "struct GalleryQuery".
json::JResult<GalleryQuery> read_gallery_query(json::Reader& reader);
json::JResult<GalleryQuery> parse_gallery_query(std::string_view text);

struct GallerySearchHit {
  std::string project_id;  // the canonical project folder
  std::string project_name;
  AssetNode node;
  std::optional<AssetEdge> incoming_edge;

  friend bool operator==(const GallerySearchHit&, const GallerySearchHit&) = default;
};

// A registered project that could not be read, as the registry names it.
struct UnavailableProject {
  std::string project_id;
  std::string project_name;
  std::string code;
  std::string message;

  friend bool operator==(const UnavailableProject&, const UnavailableProject&) = default;
};

struct GallerySearchPage {
  std::vector<GallerySearchHit> items;
  std::vector<UnavailableProject> unavailable_projects;  // in registry order
  bool truncated = false;                                // more hits matched than `items` holds

  friend bool operator==(const GallerySearchPage&, const GallerySearchPage&) = default;
};

// Searches every registered project in scope. Fails only for an invalid query (`invalid_request`,
// before any project is read) or an unusable core state lock; a project that cannot be read is
// listed in `unavailable_projects` instead.
Result<GallerySearchPage> search_gallery(DesktopCore& core, std::vector<RecentEntry> registered,
                                         GalleryQuery query);

// ---- The rules the search shares with Gallery membership ----

// Each node's incoming edge: among the edges whose child it is, the one with the greatest
// `createdAt` (compared byte by byte), the first in edge order on a tie. The map points into
// `edges`, which must outlive it.
std::unordered_map<std::string_view, const AssetEdge*> index_incoming_edges(
    std::span<const AssetEdge> edges);

// True for finished text and for an existing asset file of the project, never for the output of
// a generation that has not succeeded. A file path that breaks the asset-path rules answers
// `local_error` with the rule's message.
Result<bool> is_complete_local_asset(const std::filesystem::path& project_folder,
                                     const AssetNode& node, const AssetEdge* incoming_edge);

// ---- JSON forms ----

// The front-end's answer: compact text with every record's keys in field order.
std::string gallery_page_json(const GallerySearchPage& page);

// The agent tool's structured result: keys in ascending byte order at every depth.
Result<nlohmann::json> gallery_page_to_agent_value(const GallerySearchPage& page);
Result<nlohmann::json> gallery_hit_to_agent_value(const GallerySearchHit& hit);
// Stores the agent value of `node` in `object` under "node".
Result<void> search_hit_node_to_value(nlohmann::json& object, const AssetNode& node);

}  // namespace brim
