#include "desktop_core/graph/gallery_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "desktop_core/graph/gallery_text.h"
#include "desktop_core/graph/placement.h"
#include "desktop_core/graph/projects.h"
#include "platform/file_info.h"
#include "storage/assets.h"
#include "storage/db/lineage_read.h"
#include "storage/project.h"
#include "storage/project_lock.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

// The query after validation: the sets the node tests look things up in.
struct SearchPlan {
  std::unordered_set<std::string> scope;  // empty: every registered project
  std::unordered_set<std::string> node_types;
  std::unordered_set<std::string> task_states;
  bool newest = true;
  std::size_t limit = kGalleryDefaultLimit;
  std::string needle;  // lower case; empty: no text filter
};

// Checks the query in a fixed order (node types, sort, limit, task states) so that a request with
// several faults always names the same one.
Result<SearchPlan> plan_search(GalleryQuery query, Lowercaser& lower) {
  SearchPlan plan;
  for (std::string& id : query.project_ids) {
    // Another spelling of a registered folder (a link, a trailing separator) still selects it.
    if (auto canonical = platform::canonical_path(id)) plan.scope.insert(canonical->native());
    plan.scope.insert(std::move(id));
  }
  for (std::string& type : query.node_types) {
    RETURN_IF_ERROR(check_node_type(type));
    plan.node_types.insert(std::move(type));
  }
  if (query.sort) {
    if (*query.sort != "newest" && *query.sort != "oldest") {
      return std::unexpected(invalid_request("sort must be newest or oldest"));
    }
    plan.newest = *query.sort == "newest";
  }
  if (query.limit) {
    if (*query.limit < 1 || *query.limit > kGalleryMaxLimit) {
      return std::unexpected(
          invalid_request(fmt::format("limit must be between 1 and {}", kGalleryMaxLimit)));
    }
    plan.limit = static_cast<std::size_t>(*query.limit);
  }
  for (const std::string& state : query.task_states) {
    std::string lowered(lower(state));
    if (lowered != "local" && lowered != "succeeded") {
      return std::unexpected(invalid_request("taskStates may contain only local or succeeded"));
    }
    plan.task_states.insert(std::move(lowered));
  }
  if (query.text) plan.needle = std::string(lower(trim_unicode_whitespace(*query.text)));
  return plan;
}

// One project as the search reads it.
struct ProjectRead {
  Project project;  // `path` is the canonical folder
  ProjectGraph graph;
};

// What the search reads of a project's graph: only the Gallery's nodes and their edges, in rowid
// order. The hits do not depend on the order, and rows outside the Gallery cannot be hits.
Result<ProjectGraph> read_gallery(LineageDb& db) {
  auto graph = load_gallery_graph(db);
  if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));
  return std::move(*graph);
}

// The open project, through its open database, under the core state lock alone.
Result<ProjectRead> read_open_project(DesktopCore& core, std::string_view project_id) {
  return with_active_project(core, project_id, Gate::kRead,
                             [](ActiveProject& active) -> Result<ProjectRead> {
                               ASSIGN_OR_RETURN(ProjectGraph graph, read_gallery(active.db));
                               return ProjectRead{clone_project(active.project), std::move(graph)};
                             });
}

// Any other project, from its folder, under a search hold of its lock: other searches and an
// import batch into it may hold it too. The database is closed before the hold ends, on every
// path.
Result<ProjectRead> read_project_folder(const fs::path& folder, const std::string& project_id) {
  ASSIGN_OR_RETURN(ProjectLock lock, acquire_project_lock(folder, HoldKind::kSearch));
  auto project = read_project_json(folder);
  if (!project) return std::unexpected(as_local_error(std::move(project).error()));
  project->path = project_id;
  auto db = open_existing_lineage_db(folder, lock.write_gate());
  if (!db) return std::unexpected(as_local_error(std::move(db).error()));
  ASSIGN_OR_RETURN(ProjectGraph graph, read_gallery(*db));
  return ProjectRead{std::move(*project), std::move(graph)};
}

// The best `limit + 1` hits seen so far, worst on top. One more than the limit is kept so that
// `truncated` is known without counting every hit.
//
// Hits are ranked by (createdAt, projectId, node id), each compared byte by byte, ascending for
// "oldest" and descending for "newest"; hits with equal keys (a project registered twice) keep
// the order in which their projects were read, as a stable sort would.
class HitCollector {
 public:
  struct Key {
    std::string_view created_at;
    std::string_view project_id;
    std::string_view node_id;
    std::size_t read_index;
  };

  HitCollector(bool newest, std::size_t limit) : newest_(newest), limit_(limit) {
    heap_.reserve(limit + 1);
  }

  // False when a hit with this key could no longer make the page or change `truncated`.
  bool would_keep(const Key& key) const {
    return heap_.size() <= limit_ || ranks_before(key, key_of(heap_.front()));
  }

  void add(GallerySearchHit hit, std::size_t read_index) {
    auto worse = [this](const Entry& a, const Entry& b) {
      return ranks_before(key_of(a), key_of(b));
    };
    if (heap_.size() > limit_) {
      std::pop_heap(heap_.begin(), heap_.end(), worse);
      heap_.pop_back();
    }
    heap_.push_back(Entry{std::move(hit), read_index});
    std::push_heap(heap_.begin(), heap_.end(), worse);
  }

  GallerySearchPage finish(std::vector<UnavailableProject> unavailable) && {
    auto worse = [this](const Entry& a, const Entry& b) {
      return ranks_before(key_of(a), key_of(b));
    };
    std::sort_heap(heap_.begin(), heap_.end(), worse);
    GallerySearchPage page;
    page.truncated = heap_.size() > limit_;
    const std::size_t count = std::min(heap_.size(), limit_);
    page.items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) page.items.push_back(std::move(heap_[i].hit));
    page.unavailable_projects = std::move(unavailable);
    return page;
  }

 private:
  struct Entry {
    GallerySearchHit hit;
    std::size_t read_index;
  };

  static Key key_of(const Entry& e) {
    return Key{e.hit.node.created_at, e.hit.project_id, e.hit.node.id, e.read_index};
  }

  bool ranks_before(const Key& a, const Key& b) const {
    int c = a.created_at.compare(b.created_at);
    if (c == 0) c = a.project_id.compare(b.project_id);
    if (c == 0) c = a.node_id.compare(b.node_id);
    if (c != 0) return newest_ ? c > 0 : c < 0;
    return a.read_index < b.read_index;
  }

  bool newest_;
  std::size_t limit_;
  std::vector<Entry> heap_;
};

// The node tests of the search. The cheap ones (membership, type, task state, text) run first;
// the asset file is looked at last and only when the node could still make the page, which
// gives the same hits as testing completeness first.
class ProjectMatcher {
 public:
  ProjectMatcher(const SearchPlan& plan, const Project& project, const ProjectGraph& graph,
                 std::size_t read_index, Lowercaser& lower)
      : plan_(plan),
        project_(project),
        folder_(project.path),
        read_index_(read_index),
        lower_(lower),
        incoming_(index_incoming_edges(graph.edges)) {
    name_matches_ = !plan.needle.empty() && contains(project.name);
  }

  void collect(const std::vector<AssetNode>& nodes, HitCollector& hits) {
    // Rows come about in creation order. Visiting the best-ranked nodes first lets the heap fill
    // with them early, so that fewer asset files are looked at; the hits do not depend on the
    // order.
    if (plan_.newest) {
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) visit(*it, hits);
    } else {
      for (const AssetNode& node : nodes) visit(node, hits);
    }
  }

 private:
  void visit(const AssetNode& node, HitCollector& hits) {
    if (!node.in_gallery) return;
    const auto found = incoming_.find(node.id);
    const AssetEdge* edge = found == incoming_.end() ? nullptr : found->second;
    if (!plan_.node_types.empty() && !plan_.node_types.contains(node.type)) return;
    if (!plan_.task_states.empty()) {
      const std::string_view state =
          edge && edge->task_status ? lower_(*edge->task_status) : std::string_view("local");
      if (!plan_.task_states.contains(std::string(state))) return;
    }
    if (!plan_.needle.empty() && !name_matches_ && !text_matches(node, edge)) return;
    if (!hits.would_keep({node.created_at, project_.path, node.id, read_index_})) return;
    // A file path that breaks the asset-path rules drops the node like a missing file.
    auto complete = is_complete_local_asset(folder_, node, edge);
    if (!complete || !*complete) return;
    hits.add(GallerySearchHit{project_.path, project_.name, node,
                              edge ? std::optional<AssetEdge>(*edge) : std::nullopt},
             read_index_);
  }

  // The project's name was tried already. A node's file path, preview metadata and creation
  // time are never searched.
  bool text_matches(const AssetNode& node, const AssetEdge* edge) {
    if (contains(node.id) || contains(node.type)) return true;
    if (node.title && contains(*node.title)) return true;
    if (node.content && contains(*node.content)) return true;
    if (!edge) return false;
    if (edge->model && contains(*edge->model)) return true;
    if (edge->skill_ref && contains(*edge->skill_ref)) return true;
    if (edge->step_ref && contains(*edge->step_ref)) return true;
    return contains(edge->params.text());  // compact, keys in ascending byte order
  }

  bool contains(std::string_view text) {
    return lower_(text).find(plan_.needle) != std::string_view::npos;
  }

  const SearchPlan& plan_;
  const Project& project_;
  const fs::path folder_;
  const std::size_t read_index_;
  Lowercaser& lower_;
  const std::unordered_map<std::string_view, const AssetEdge*> incoming_;
  bool name_matches_ = false;
};

}  // namespace

std::unordered_map<std::string_view, const AssetEdge*> index_incoming_edges(
    std::span<const AssetEdge> edges) {
  std::unordered_map<std::string_view, const AssetEdge*> incoming;
  incoming.reserve(edges.size());
  for (const AssetEdge& edge : edges) {
    auto [it, inserted] = incoming.try_emplace(edge.child_node_id, &edge);
    // Only a strictly later edge replaces: on a tie the first in edge order stays.
    if (!inserted && edge.created_at > it->second->created_at) it->second = &edge;
  }
  return incoming;
}

Result<bool> is_complete_local_asset(const fs::path& project_folder, const AssetNode& node,
                                     const AssetEdge* incoming_edge) {
  if (incoming_edge && incoming_edge->task_status != "succeeded") return false;
  if (node.type == "text") return node.content && !is_blank_text(*node.content);
  if (!node.file_path) return false;
  auto resolved = resolve_project_asset(project_folder, *node.file_path);
  if (!resolved) return std::unexpected(as_local_error(std::move(resolved).error()));
  if (!*resolved) return false;
  // A folder under assets/ is no asset file.
  auto kind = platform::inspect_target(**resolved);
  return kind && *kind == platform::EntryKind::kRegular;
}

Result<GallerySearchPage> search_gallery(DesktopCore& core, std::vector<RecentEntry> registered,
                                         GalleryQuery query) {
  Lowercaser lower;
  ASSIGN_OR_RETURN(const SearchPlan plan, plan_search(std::move(query), lower));

  // Which project is open decides how each project is read; it is looked up once.
  ASSIGN_OR_RETURN(const std::optional<Project> active, active_project(core));
  std::optional<std::string> snapshot;
  if (active) snapshot = active->path;

  HitCollector hits(plan.newest, plan.limit);
  std::vector<UnavailableProject> unavailable;
  auto report = [&](const RecentEntry& entry, CoreError error) {
    unavailable.push_back(UnavailableProject{entry.path, entry.name, std::move(error.code),
                                             std::move(error.message)});
  };
  std::size_t read_index = 0;
  for (const RecentEntry& entry : registered) {
    bool in_scope = plan.scope.empty() || plan.scope.contains(entry.path);
    auto folder = read_registered_project(entry.path);
    if (!folder) {
      // Only what the caller asked about is reported.
      if (in_scope) report(entry, std::move(folder).error());
      continue;
    }
    const std::string project_id = folder->native();
    if (!in_scope && !plan.scope.contains(project_id)) continue;

    auto read = snapshot && *snapshot == project_id ? read_open_project(core, project_id)
                                                    : read_project_folder(*folder, project_id);
    if (!read) {
      report(entry, std::move(read).error());
      continue;
    }
    ProjectMatcher matcher(plan, read->project, read->graph, read_index++, lower);
    matcher.collect(read->graph.nodes, hits);
  }
  return std::move(hits).finish(std::move(unavailable));
}

}  // namespace brim
