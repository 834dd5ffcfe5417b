// Several holders of one project in this process: searches side by side, an import batch or an
// open beside searches or running generations, owners against each other, and work that runs out
// of memory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/gallery_import.h"
#include "desktop_core/graph/gallery_search.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/reading.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"
#include "storage/db/sqlite.h"
#include "storage/project_lock.h"
#include "storage/project_lock_table.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

// kHeldBatch is the id batch() uses by default and the one ABatchThatThrowsLeavesNoRegistration
// cancels by; kOtherHeldBatch lets a second batch start while the first is still running under
// kHeldBatch.
constexpr const char* kHeldBatch = "2c1d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kOtherHeldBatch = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// Each node is marked in_gallery, so a default search lists every one of them. For example,
// ConcurrentSearchesAllComplete expects 5 projects × 20 nodes = 100 items. The content comes from
// the id and the timestamp is fixed.
AssetNode gallery_image(const std::string& id) {
  AssetNode node;
  node.id = id;
  node.type = "text";
  node.content = "notes " + id;
  node.created_at = "2024-05-01T09:30:00.000Z";
  node.in_gallery = true;
  return node;
}

// Progress events that can hold the batch after its first file until the test lets it go.
class GateProgress : public ImportProgressSink {
 public:
  // The throw comes before the count check, so a throwing sink fails on the very first event. Only
  // the event with completed == 1 blocks: it sets reached_, wakes wait_until_reached(), then
  // sleeps until release(). If release() came first, the wait predicate is already true and the
  // event passes straight through.
  void emit(const ImportProgress& progress) override {
    if (throw_on_emit) throw std::runtime_error("sink failed");
    if (progress.completed != 1) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Returns once the batch has reported its first file. The batch is then parked inside emit(),
  // still holding the project, until release().
  void wait_until_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  // released_ is never cleared, so after one call every later event of this sink passes. Calling
  // it before the batch starts makes a free-running sink.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Set before the sink is handed to a batch; it is read without the mutex.
  bool throw_on_emit = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_, and changed_ signals changes to either one.
  bool reached_ = false;
  bool released_ = false;
};

// registry_ is the list of projects that search() covers. closed_project() appends to it, and a
// test may replace it to narrow the search.
class ProjectHoldsTest : public CoreTest {
 protected:
  // A closed project with `nodes` Gallery texts, registered for searches.
  Project closed_project(const std::string& name, int nodes) {
    Project project = open_new(name);
    EXPECT_TRUE(close_active_project(*core_));
    // Nodes are written straight into the lineage database after the close, so no owner hold is
    // needed. Ids follow fmt_id, e.g. "n-P0-0" to "n-P0-19" for P0 with 20 nodes. take() drops the
    // open and close notices so later checks on sink_ start empty.
    auto db = open_lineage_db(project.path);
    EXPECT_TRUE(db) << db.error();
    for (int i = 0; i < nodes; ++i) {
      EXPECT_TRUE(upsert_node(*db, gallery_image(fmt_id(name, i))));
    }
    registry_.push_back(RecentEntry{project.path, project.name, ""});
    sink_->take();
    return project;
  }
  static std::string fmt_id(const std::string& name, int i) {
    return "n-" + name + "-" + std::to_string(i);
  }

  Result<GallerySearchPage> search() { return search_gallery(*core_, registry_, GalleryQuery{}); }

  // Repeated names overwrite the same file. The canonical path is what a batch receives as its
  // root.
  std::string image_file(const std::string& name) {
    const fs::path in = home_.home() / "in";
    fs::create_directories(in);
    write_file(in / name, "png bytes");
    return fs::canonical(in / name).string();
  }

  // Only "image" is requested as the kind. The batch id defaults to kHeldBatch, so two concurrent
  // batches must pass different ids.
  Result<ImportBatchResult> batch(ImportProgressSink& progress, const std::string& project_id,
                                  std::vector<std::string> roots,
                                  const std::string& batch_id = kHeldBatch) {
    return run_import_batch(*core_, progress, batch_id, project_id, roots,
                            std::vector<std::string>{"image"});
  }

  // A batch of one image into `project_id` that nothing holds up succeeds.
  void expect_one_file_imported(const std::string& project_id) {
    // Released before the run, so emit() never blocks. Success shows the batch could take its hold
    // beside whatever holds the test already keeps.
    GateProgress free_run;
    free_run.release();
    auto imported = batch(free_run, project_id, {image_file("a.png")});
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->imported_nodes.size(), 1u);
    EXPECT_TRUE(imported->failures.empty());
  }

  // Reads the process-wide table entry for the project path. The counts are split per hold kind
  // (owners, searches, generations).
  static ProjectLockTable::Counts holds(const Project& p) {
    return ProjectLockTable::instance().counts(p.path);
  }

  std::vector<RecentEntry> registry_;
};

// 8 threads × 15 rounds = 120 searches over 5 × 20 nodes, started together by the latch. Each page
// must list all 100 items with no unavailable project.
TEST_F(ProjectHoldsTest, ConcurrentSearchesAllComplete) {
  std::vector<Project> projects;
  for (int i = 0; i < 5; ++i) projects.push_back(closed_project("P" + std::to_string(i), 20));

  constexpr int kSearchers = 8;
  constexpr int kRounds = 15;
  std::latch start(kSearchers);
  std::vector<std::vector<std::string>> problems(kSearchers);
  {
    // The jthreads join when this block ends, so problems is complete before the checks below.
    // Each thread writes only problems[t], so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kSearchers; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          auto page = search();
          if (!page) {
            problems[t].push_back(page.error().message);
          } else if (!page->unavailable_projects.empty() || page->items.size() != 100) {
            problems[t].push_back(page->unavailable_projects.empty()
                                      ? "incomplete page"
                                      : page->unavailable_projects[0].code + ": " +
                                            page->unavailable_projects[0].message);
          }
        }
      });
    }
  }
  for (int t = 0; t < kSearchers; ++t) {
    // gtest evaluates the streamed message only on failure, so front() is reached only when the
    // vector is non-empty.
    EXPECT_TRUE(problems[t].empty()) << "searcher " << t << ": " << problems[t].front();
  }
  // After the last search the count is zero and a foreign holder can take the lock file. This
  // shows the file lock was released along with the in-process holds.
  for (const Project& p : projects) {
    EXPECT_EQ(holds(p).searches, 0u);
    ForeignLockHolder foreign(p.path);
    EXPECT_TRUE(foreign.holding())
        << "the lock file is free after the last search: " << foreign.report();
  }
}

TEST_F(ProjectHoldsTest, OpenAndImportBatchJoinAReadingSearch) {
  const Project target = closed_project("Target", 3);
  const Project other = closed_project("Other", 1);

  // What a search holds while it reads the project.
  auto reading = acquire_project_lock(target.path, HoldKind::kSearch);
  // This hold is taken directly rather than through a search, so it stays alive across the steps
  // below until it is reset.
  ASSERT_TRUE(reading) << reading.error().message;
  {
    // While any in-process hold exists, the lock file stays taken and a foreign holder is refused.
    ForeignLockHolder foreign(target.path);
    EXPECT_FALSE(foreign.holding()) << "another process is still refused";
  }

  // An import batch into the project (not open) joins the search.
  expect_one_file_imported(target.path);

  // Opening it joins the search too; the search's hold outlives the open project.
  auto opened = open_project_at(core_, target.path);
  ASSERT_TRUE(opened) << opened.error().message;
  // One owner and one search now share the project: the open joined the existing entry instead of
  // being refused.
  EXPECT_EQ(holds(target).owners, 1u);
  EXPECT_EQ(holds(target).searches, 1u);
  auto node = create_origin_node(*core_, target.path, "text", std::nullopt, "hi", std::nullopt,
                                 std::nullopt);
  EXPECT_TRUE(node) << node.error().message;

  // Switching to another project ends the owner's hold; the search still holds.
  ASSERT_TRUE(open_project_at(core_, other.path));
  // The owner count drops to zero when the active project changes, but the search hold alone keeps
  // the entry.
  EXPECT_EQ(holds(target).owners, 0u);
  EXPECT_EQ(holds(target).searches, 1u);
  ASSERT_TRUE(close_active_project(*core_));

  *reading = ProjectLock();
  EXPECT_EQ(holds(target).searches, 0u);
  ForeignLockHolder foreign(target.path);
  EXPECT_TRUE(foreign.holding()) << foreign.report();
}

// While one batch is parked between its two files, three attempts are each expected to fail with
// exactly `owned`: a second batch, an open, and a search, which reports the project as
// unavailable. After release the first batch finishes both files and every hold is gone.
TEST_F(ProjectHoldsTest, ABatchExcludesOtherOwnersButNotItsOwnSearches) {
  const Project target = closed_project("Target", 2);
  const std::vector<std::string> files = {image_file("a.png"), image_file("b.png")};

  GateProgress held;
  std::optional<Result<ImportBatchResult>> first;
  // first is written only by the runner thread. It is read after join(), which orders the write
  // before the read.
  std::jthread runner([&] { first.emplace(batch(held, target.path, files)); });
  held.wait_until_reached();  // the batch holds the project as its owner, between two files

  struct Refused {
    const char* what;
    // attempt returns nullopt on success and the error otherwise. A success therefore compares
    // unequal to `owned` and fails the row.
    std::function<std::optional<CoreError>()> attempt;
  };
  const CoreError owned{"project_owned",
                        "the project is already open in another Brimvellion process"};
  // free_run is released up front, so the second batch never parks even if it got past its hold.
  GateProgress free_run;
  free_run.release();
  const std::vector<Refused> refused = {
      {"a second batch",
       [&]() -> std::optional<CoreError> {
         auto r = batch(free_run, target.path, {files[0]}, kOtherHeldBatch);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"opening the project",
       [&]() -> std::optional<CoreError> {
         auto r = open_project_at(core_, target.path);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"a search",
       [&]() -> std::optional<CoreError> {
         auto page = search();
         // A failed page, or one that does not list exactly one unavailable project, becomes a
         // "test" error that can never equal `owned`.
         if (!page || page->unavailable_projects.size() != 1) {
           return core_error("test", "the project was not reported unavailable");
         }
         return core_error(page->unavailable_projects[0].code,
                           page->unavailable_projects[0].message);
       }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.attempt(), std::optional(owned));
  }
  {
    ForeignLockHolder foreign(target.path);
    EXPECT_FALSE(foreign.holding());
  }

  // Releasing lets the parked batch import its second file and drop its owner hold.
  held.release();
  runner.join();
  ASSERT_TRUE(first && *first) << (*first).error().message;
  EXPECT_EQ((*first)->imported_nodes.size(), 2u);
  EXPECT_EQ(holds(target).owners, 0u);
  ForeignLockHolder foreign(target.path);
  EXPECT_TRUE(foreign.holding()) << foreign.report();
}

TEST_F(ProjectHoldsTest, AProjectHeldByItsGenerationsReopensAndIsSearchedAndImportedInto) {
  const Project target = closed_project("Target", 2);
  ASSERT_TRUE(open_project_at(core_, target.path));
  // What a running generation holds: a retained hold of the open project's lock.
  auto retained = core_->state().with_locked(
      [](std::optional<ActiveProject>& active) { return retain_project_lock(active->lock); });
  ASSERT_TRUE(retained) << retained.error().message;
  // Closing drops the owner hold, but the retained generation hold keeps the entry: owners 0,
  // generations 1.
  ASSERT_TRUE(close_active_project(*core_));
  EXPECT_EQ(holds(target).owners, 0u);
  EXPECT_EQ(holds(target).generations, 1u);
  {
    ForeignLockHolder foreign(target.path);
    EXPECT_FALSE(foreign.holding()) << "another process is still refused";
  }

  // A search reads the project.
  auto page = search();
  // A search is allowed while only a generation holds the project and lists both seeded nodes.
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->unavailable_projects.empty());
  EXPECT_EQ(page->items.size(), 2u);

  // An import batch into it proceeds.
  expect_one_file_imported(target.path);

  // Opening it again joins the generation's entry and gate.
  auto reopened = open_project_at(core_, target.path);
  // The reopened project counts one owner beside the still-retained generation.
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(holds(target).owners, 1u);
  EXPECT_EQ(holds(target).generations, 1u);
  // The reopen shares the write gate of the retained hold rather than creating a new one.
  // with_locked wraps the comparison in a Result.
  auto same_gate = core_->state().with_locked([&](std::optional<ActiveProject>& active) {
    return active->lock.write_gate() == retained->write_gate();
  });
  EXPECT_EQ(same_gate, Result<bool>(true));
  auto node = create_origin_node(*core_, target.path, "text", std::nullopt, "hi", std::nullopt,
                                 std::nullopt);
  EXPECT_TRUE(node) << node.error().message;
  auto graph = read_project_graph(*core_, target.path);
  ASSERT_TRUE(graph) << graph.error().message;
  // 4 = 2 seeded nodes + 1 imported image + 1 created origin node.
  EXPECT_EQ(graph->nodes.size(), 4u);
  ASSERT_TRUE(close_active_project(*core_));

  // With an import batch among the holders, opening is refused as before.
  GateProgress held;
  std::optional<Result<ImportBatchResult>> running;
  std::jthread runner([&] { running.emplace(batch(held, target.path, {image_file("b.png"),
                                                                      image_file("c.png")})); });
  held.wait_until_reached();
  // With a batch parked as owner, the open is refused even though the generation alone would have
  // allowed it.
  auto refused = open_project_at(core_, target.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "project_owned");
  held.release();
  runner.join();
  ASSERT_TRUE(running && *running) << (*running).error().message;

  // The generation's hold is the last one: dropping it frees the lock.
  EXPECT_EQ(holds(target).owners, 0u);
  *retained = ProjectLock();
  // Only the generation hold remained, so resetting it leaves no counts at all and the file lock
  // is released.
  EXPECT_TRUE(holds(target).none());
  ForeignLockHolder foreign(target.path);
  EXPECT_TRUE(foreign.holding()) << foreign.report();
}

// The first released schema, before nodes had positions or a Gallery flag.
constexpr const char* kOldSchema =
    "CREATE TABLE node (id TEXT PRIMARY KEY, type TEXT NOT NULL, content TEXT, file_path TEXT, "
    "preview_meta TEXT, title TEXT, created_at TEXT NOT NULL);"
    "CREATE TABLE edge (id TEXT PRIMARY KEY, parent_node_ids TEXT NOT NULL, child_node_id TEXT "
    "NOT NULL, capability TEXT NOT NULL, provider TEXT NOT NULL, model TEXT, params TEXT NOT "
    "NULL, task_status TEXT NOT NULL, task_ref TEXT, cost REAL, error TEXT, created_at TEXT NOT "
    "NULL, FOREIGN KEY (child_node_id) REFERENCES node(id));"
    "INSERT INTO node VALUES ('n-old', 'text', 'kept', NULL, NULL, NULL, "
    "'2024-01-01T00:00:00.000Z');";

// Each round builds a project whose database has the old schema and one row. It then starts one
// open and two searches at once through a 3-count latch. The open must succeed. Any unavailability
// reported by a search must be project_owned, and the old row must survive with its content.
TEST_F(ProjectHoldsTest, AnOlderProjectOpenedAndSearchedAtOnceIsMigratedOnce) {
  // Each round races the open against two searches on a fresh copy of the old database.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const Project project = closed_project("Old" + std::to_string(round), 0);
    const fs::path file = fs::path(project.path) / "lineage.db";
    // The WAL and shared-memory sidecars are removed with the database, so the old schema starts
    // from a lone file.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    {
      // The raw handle is scoped so it is closed before the racing threads touch the file.
      auto raw = db::Database::open(file, db::open_flags::kReadWrite | db::open_flags::kCreate);
      ASSERT_TRUE(raw);
      ASSERT_TRUE(raw->execute_batch(kOldSchema));
    }
    // The registry is narrowed to this round's project only, so each page covers just this
    // database.
    registry_ = {RecentEntry{project.path, project.name, ""}};

    std::latch start(3);
    std::optional<Result<Project>> opened;
    std::optional<Result<GallerySearchPage>> pages[2];
    {
      std::jthread opener([&] {
        start.arrive_and_wait();
        opened.emplace(open_project_at(core_, project.path));
      });
      std::jthread s0([&] {
        start.arrive_and_wait();
        pages[0].emplace(search());
      });
      std::jthread s1([&] {
        start.arrive_and_wait();
        pages[1].emplace(search());
      });
    }
    ASSERT_TRUE(*opened) << (*opened).error().message;
    for (const auto& page : pages) {
      ASSERT_TRUE(*page);
      // A search that came after the open reads the open project; one before it migrated or
      // waited for the migration. Either way nothing failed.
      for (const auto& u : (*page)->unavailable_projects) {
        EXPECT_EQ(u.code, "project_owned") << u.message;
      }
    }
    auto graph = read_project_graph(*core_, project.path);
    ASSERT_TRUE(graph) << graph.error().message;
    // Exactly one node and the old content, read after both searches and the open have finished.
    ASSERT_EQ(graph->nodes.size(), 1u);
    EXPECT_EQ(graph->nodes[0].content, "kept");
    ASSERT_TRUE(close_active_project(*core_));
  }
}

// A bad_alloc thrown inside the frame, under either gate, comes back as local_error "out of
// memory". Creating, reading, closing and reopening all work afterwards. Any other exception
// leaves the core reporting core_unavailable.
TEST_F(ProjectHoldsTest, RunningOutOfMemoryInsideTheFrameLeavesTheCoreUsable) {
  const Project project = open_new("Memory");
  for (Gate gate : {Gate::kRead, Gate::kWrite}) {
    auto failed = with_active_project(
        *core_, project.path, gate, [](ActiveProject&) -> Result<void> { throw std::bad_alloc(); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), core_error("local_error", "out of memory"));
  }

  auto node = create_origin_node(*core_, project.path, "text", std::nullopt, "after", std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(node) << node.error().message;
  auto graph = read_project_graph(*core_, project.path);
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(graph->nodes.size(), 1u);
  ASSERT_TRUE(close_active_project(*core_));
  auto reopened = open_project_at(core_, project.path);
  ASSERT_TRUE(reopened) << reopened.error().message;

  // Any other exception still leaves the core unusable, as before.
  auto broken = with_active_project(
      *core_, project.path, Gate::kWrite,
      [](ActiveProject&) -> Result<void> { throw std::runtime_error("a holder failed"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "core_unavailable");
}

// Runs a throwing batch once into a closed project and once into the open one. Each time the
// exception reaches the caller, no batch stays registered under kHeldBatch, and target has no
// owner hold. Both rounds check target's counts.
TEST_F(ProjectHoldsTest, ABatchThatThrowsLeavesNoRegistration) {
  const Project target = closed_project("Target", 0);
  const Project open = open_new("Open");
  for (const Project* p : {&target, &open}) {
    SCOPED_TRACE(p->name);
    GateProgress throwing;
    throwing.throw_on_emit = true;
    // (void) discards the result, since only the exception is of interest.
    EXPECT_THROW((void)batch(throwing, p->path, {image_file("a.png")}), std::runtime_error);
    // cancel_import_batch succeeds but returns false when nothing is registered under that id.
    auto cancelled = cancel_import_batch(*core_, kHeldBatch);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled) << "the batch is no longer registered";
    EXPECT_EQ(holds(target).owners, 0u);
  }
  // The open project was not harmed by the batch that failed inside its frame.
  EXPECT_TRUE(
      create_origin_node(*core_, open.path, "text", std::nullopt, "x", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace brim::testing
