#include "desktop_core/graph/gallery_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_core/graph/core_fixture.h"
#include "storage/db/lineage_read.h"
#include "storage/project_lock.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBatch = "0b7e6a52-4c3b-4a51-9d7e-2f1c9a8b7d60";

// Records every progress event; `on_event` runs inside `emit`, on the batch's thread.
class RecordingProgress : public ImportProgressSink {
 public:
  void emit(const ImportProgress& progress) override {
    events.push_back(progress);
    if (on_event) on_event(progress);
  }
  std::vector<ImportProgress> events;
  std::function<void(const ImportProgress&)> on_event;
};

ImportProgress event(std::uint64_t completed, std::uint64_t total, std::uint64_t imported,
                     std::uint64_t failed, bool cancelled,
                     std::optional<std::string> path = std::nullopt) {
  return ImportProgress{kBatch, completed, total, imported, failed, cancelled, std::move(path)};
}

class GalleryImportTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    project_ = open_new();
    fs::create_directories(in_);
    in_ = fs::canonical(in_);
  }

  std::string file(const std::string& name, const std::string& bytes = "data") {
    write_file(in_ / name, bytes);
    return (in_ / name).string();
  }

  Result<ImportBatchResult> run(std::vector<std::string> roots, const std::string& project_id,
                                const std::string& batch_id = kBatch) {
    return run_import_batch(*core_, progress_, batch_id, project_id, roots,
                            std::vector<std::string>{"image"});
  }

  std::vector<AssetNode> nodes_of(const std::string& project_path) {
    auto db = open_lineage_db(project_path);
    EXPECT_TRUE(db);
    auto graph = load_graph(*db);
    EXPECT_TRUE(graph);
    return graph ? graph->nodes : std::vector<AssetNode>{};
  }

  Project project_;
  fs::path in_ = home_.home() / "in";
  RecordingProgress progress_;
};

TEST_F(GalleryImportTest, PreviewExpandsSortsAndCountsWhatItLeavesOut) {
  file("a.png", "abc");
  file("B.JPG", "12345");
  file("notes.txt");
  file("noext");
  file(".png");
  file("sub/c.mp3", "xy");
  file("sub/d.glb");
  fs::create_symlink(in_ / "a.png", in_ / "link.png");
  fs::create_symlink(in_ / "sub", in_ / "dirlink");
  const std::vector<std::string> roots = {in_.string(), (in_ / "a.png").string(),
                                          (in_ / "missing.png").string()};
  auto preview = preview_import(roots, std::vector<std::string>{"image", "image", "audio"});
  ASSERT_TRUE(preview) << preview.error().message;
  const std::string dir = in_.string();
  EXPECT_EQ(preview->files, (std::vector<ImportPreviewFile>{
                                {dir + "/B.JPG", "image", 5, in_ / "B.JPG"},
                                {dir + "/a.png", "image", 3, in_ / "a.png"},
                                {dir + "/sub/c.mp3", "audio", 2, in_ / "sub/c.mp3"},
                            }));
  // Two links, the missing root, a.png met twice, notes.txt, noext, .png, and d.glb (a kind
  // not chosen).
  EXPECT_EQ(preview->skipped_count, 8u);
  EXPECT_EQ(preview->total_bytes, 10u);
  EXPECT_EQ(preview->accepted_count, 3u);
  EXPECT_EQ(import_preview_json(*preview),
            R"({"acceptedCount":3,"skippedCount":8,"totalBytes":10,"files":[{"sourcePath":")" +
                dir + R"(/B.JPG","nodeType":"image","bytes":5},{"sourcePath":")" + dir +
                R"(/a.png","nodeType":"image","bytes":3},{"sourcePath":")" + dir +
                R"(/sub/c.mp3","nodeType":"audio","bytes":2}]})");
}

TEST_F(GalleryImportTest, PreviewRefusals) {
  const std::string absolute = file("a.png");
  struct Case {
    const char* label;
    std::vector<std::string> roots;
    std::vector<std::string> types;
    const char* message;
  };
  const Case cases[] = {
      {"no roots", {}, {"image"}, "at least one selected file or folder is required"},
      {"no kinds", {absolute}, {}, "at least one import type is required"},
      {"kind with a capital",
       {absolute},
       {"Image"},
       "import types must be image, video, audio, or model3d"},
      {"text is no import kind",
       {absolute},
       {"image", "text"},
       "import types must be image, video, audio, or model3d"},
      {"relative root after a good one",
       {absolute, "in/a.png"},
       {"image"},
       "selected paths must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto preview = preview_import(c.roots, c.types);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), core_error("invalid_request", c.message));
  }
  // A selection with nothing to import is no error. A path with a NUL byte names nothing: it is
  // not cut short at the NUL into the folder before it.
  const std::string cut = in_.string() + std::string(1, '\0') + "/x.png";
  auto empty = preview_import(std::vector{file("x.txt"), cut}, std::vector<std::string>{"image"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(import_preview_json(*empty),
            R"({"acceptedCount":0,"skippedCount":2,"totalBytes":0,"files":[]})");
}

TEST_F(GalleryImportTest, UnlistableFolderEndsThePreview) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  file("locked/a.png");
  fs::permissions(in_ / "locked", fs::perms::none);
  auto preview = preview_import(std::vector{in_.string()}, std::vector<std::string>{"image"});
  fs::permissions(in_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), core_error("import_unavailable",
                                        "could not read selected folder: Permission denied (os "
                                        "error 13)"));
}

// A chain of 10,000 folders named "d" is far deeper than the path length limit allows to reach
// by path. Built and removed with the *at calls, which never need the whole path.
TEST_F(GalleryImportTest, DeepFolderTreeIsWalkedWithoutRecursion) {
  constexpr int kDepth = 10000;
  const fs::path root = in_ / "deep";
  fs::create_directories(root);
  file("deep/x.png");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    ::close(fd);
    fd = next;
  }

  auto preview = preview_import(std::vector{root.string()}, std::vector<std::string>{"image"});

  // Remove the chain from the bottom up before the temporary folder is cleaned.
  for (int i = 0; i < kDepth; ++i) {
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ::close(fd);
    ASSERT_EQ(::unlinkat(parent, "d", AT_REMOVEDIR), 0) << i;
    fd = parent;
  }
  ::close(fd);

  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->accepted_count, 1u);
  // The walk stops at the first folder whose path is too long to be read, which is skipped.
  EXPECT_EQ(preview->skipped_count, 1u);
}

TEST_F(GalleryImportTest, BatchIntoTheOpenProjectReportsEveryFile) {
  const std::string one = file("1.png"), two = file("2.png"), three = file("3.png");
  // The second file disappears after the preview: it fails, and the batch goes on.
  progress_.on_event = [&](const ImportProgress& p) {
    if (p.completed == 0) fs::remove(two);
  };
  auto result = run({in_.string()}, project_.path);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(progress_.events, (std::vector<ImportProgress>{
                                  event(0, 3, 0, 0, false),
                                  event(1, 3, 1, 0, false, one),
                                  event(2, 3, 1, 1, false, two),
                                  event(3, 3, 2, 1, false, three),
                              }));
  ASSERT_EQ(result->imported_nodes.size(), 2u);
  EXPECT_EQ(result->imported_nodes[0].title, "1.png");
  EXPECT_TRUE(result->imported_nodes[0].in_gallery);
  ASSERT_EQ(result->failures.size(), 1u);
  EXPECT_EQ(result->failures[0].source_path, two);
  EXPECT_EQ(result->failures[0].message, "Source file does not exist: " + two);
  EXPECT_FALSE(result->cancelled);

  const std::vector<std::string> ids = {result->imported_nodes[0].id, result->imported_nodes[1].id};
  EXPECT_EQ(sink_->take(),
            (std::vector<DesktopCoreChange>{change(project_.path, "nodes-created", ids)}));
  const auto stored = nodes_of(project_.path);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], result->imported_nodes[1]);
  // The batch is no longer registered.
  EXPECT_EQ(cancel_import_batch(*core_, kBatch), false);

  EXPECT_EQ(import_progress_json(progress_.events[0]),
            std::string(R"({"batchId":")") + kBatch +
                R"(","completed":0,"total":3,"imported":0,"failed":0,"cancelled":false})");
  EXPECT_EQ(import_progress_json(progress_.events[1]),
            std::string(R"({"batchId":")") + kBatch +
                R"(","completed":1,"total":3,"imported":1,"failed":0,"cancelled":false,)" +
                R"("currentPath":")" + one + R"("})");
  const std::string json = import_batch_result_json(*result);
  EXPECT_TRUE(
      json.starts_with(std::string(R"({"batchId":")") + kBatch + R"(","importedNodes":[{)"));
  EXPECT_TRUE(json.ends_with(R"(],"skippedCount":0,"failures":[{"sourcePath":")" + two +
                             R"(","message":"Source file does not exist: )" + two +
                             R"("}],"cancelled":false})"));
}

TEST_F(GalleryImportTest, CancellationStopsBeforeTheNextFile) {
  file("1.png"), file("2.png"), file("3.png");
  struct Case {
    const char* label;
    std::uint64_t cancel_at;  // the event after which the cancellation arrives
    std::size_t events;
    std::size_t imported;
  };
  const Case cases[] = {
      {"before the first file", 0, 1, 0},
      {"after the first file", 1, 2, 1},
      {"after the last file", 3, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    progress_.events.clear();
    progress_.on_event = [&](const ImportProgress& p) {
      if (p.completed == c.cancel_at) {
        EXPECT_EQ(cancel_import_batch(*core_, kBatch), true);
      }
    };
    auto result = run({in_.string()}, project_.path);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(progress_.events.size(), c.events);
    EXPECT_FALSE(progress_.events.back().cancelled);  // built before the cancellation
    EXPECT_EQ(result->imported_nodes.size(), c.imported);
    EXPECT_TRUE(result->cancelled);
    // Only a batch that imported something announces it.
    EXPECT_EQ(sink_->take().size(), c.imported > 0 ? 1u : 0u);
  }
}

TEST_F(GalleryImportTest, BatchIdsAndTheRegistryLimit) {
  const std::string one = file("one.png");
  auto id_of = [](int k) { return fmt::format("00000000-0000-4000-8000-{:012}", k); };
  std::vector<Result<ImportBatchResult>> results(33);
  Result<ImportBatchResult> over = std::unexpected(CoreError{});
  Result<ImportBatchResult> reused = std::unexpected(CoreError{});
  std::vector<RecordingProgress> sinks(33);
  // Each batch starts the next one from its first event, so that 32 are registered at once.
  std::function<void(int)> start = [&](int k) {
    sinks[k].on_event = [&, k](const ImportProgress& p) {
      if (p.completed != 0) return;
      if (k < 32) {
        start(k + 1);
        return;
      }
      over = run_import_batch(*core_, sinks[0], id_of(33), project_.path, std::vector{one},
                              std::vector<std::string>{"image"});
      EXPECT_EQ(cancel_import_batch(*core_, id_of(5)), true);
      // The same id shares the running batch's flag; the first to finish removes the entry.
      reused = run_import_batch(*core_, sinks[0], id_of(1), project_.path, std::vector{one},
                                std::vector<std::string>{"image"});
      EXPECT_EQ(cancel_import_batch(*core_, id_of(1)), false);
    };
    results[k] = run_import_batch(*core_, sinks[k], id_of(k), project_.path, std::vector{one},
                                  std::vector<std::string>{"image"});
  };
  start(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), core_error("too_many_imports", "too many import batches are registered"));
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_EQ(reused->imported_nodes.size(), 1u);
  for (int k = 1; k <= 32; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(results[k]) << results[k].error().message;
    EXPECT_EQ(results[k]->imported_nodes.size(), k == 5 ? 0u : 1u);
    EXPECT_EQ(results[k]->cancelled, k == 5);
  }
  // Every entry is gone: a new batch registers again.
  EXPECT_TRUE(run_import_batch(*core_, sinks[0], id_of(40), project_.path, std::vector{one},
                               std::vector<std::string>{"image"}));
}

TEST_F(GalleryImportTest, BatchIdForms) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"0b7e6a524c3b4a519d7e2f1c9a8b7d60", true},
      {"0B7E6A52-4C3B-4A51-9D7E-2F1C9A8B7D60", true},
      {"{0b7e6a52-4c3b-4a51-9d7e-2f1c9a8b7d60}", true},
      {"urn:uuid:0b7e6a52-4c3b-4a51-9d7e-2f1c9a8b7d60", true},
      {"not-a-uuid", false},
      {"", false},
      {"0b7e6a52-4c3b-4a51-9d7e-2f1c9a8b7d6", false},
  };
  const std::string one = file("one.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto cancelled = cancel_import_batch(*core_, c.id);
    progress_.events.clear();
    auto result = run({one}, project_.path, c.id);
    if (c.valid) {
      EXPECT_EQ(cancelled, false);
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->batch_id, c.id);
    } else {
      const CoreError error = core_error("invalid_request", "batchId must be a UUID");
      EXPECT_EQ(cancelled.error(), error);
      EXPECT_EQ(result.error(), error);
      EXPECT_TRUE(progress_.events.empty());
    }
  }
  // The same UUID in another letter case names another batch.
  progress_.on_event = [&](const ImportProgress& p) {
    if (p.completed == 0) {
      EXPECT_EQ(cancel_import_batch(*core_, "0B7E6A52-4C3B-4A51-9D7E-2F1C9A8B7D60"), false);
    }
  };
  auto result = run({one}, project_.path);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->cancelled);
}

TEST_F(GalleryImportTest, BatchIntoAProjectThatIsNotOpen) {
  ASSERT_TRUE(close_active_project(*core_));
  const Project other = open_new("Other");
  ASSERT_TRUE(open_project_at(core_, project_.path));
  sink_->take();
  const std::string one = file("one.png"), two = file("two.png");

  auto result = run({in_.string()}, other.path);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->imported_nodes.size(), 2u);
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{change(
                               other.path, "nodes-created",
                               {result->imported_nodes[0].id, result->imported_nodes[1].id})}));
  EXPECT_EQ(nodes_of(other.path), result->imported_nodes);
  EXPECT_TRUE(nodes_of(project_.path).empty());
  // New nodes of one batch fill the grid one after another.
  EXPECT_EQ(result->imported_nodes[1].pos_x, 400);
  EXPECT_TRUE(acquire_project_lock(other.path, HoldKind::kOwner)) << "the lock stays held";
}

TEST_F(GalleryImportTest, FailedBatchesSendOneEventAndLeaveLocksFree) {
  ASSERT_TRUE(close_active_project(*core_));
  const Project damaged = open_new("Damaged");
  const Project owned = open_new("Owned");
  ASSERT_TRUE(open_project_at(core_, project_.path));
  write_file(fs::path(damaged.path) / "lineage.db", std::string(4096, 'x'));
  fs::remove(fs::path(damaged.path) / "lineage.db-wal");
  fs::remove(fs::path(damaged.path) / "lineage.db-shm");
  ForeignLockHolder holder(owned.path);
  ASSERT_TRUE(holder.holding()) << holder.report();
  sink_->take();
  file("one.png");

  struct Case {
    const char* label;
    std::string target;
    const char* code;
    std::size_t events;
  };
  const Case cases[] = {
      {"damaged database", damaged.path, "local_error", 1},
      {"open in another process", owned.path, "project_owned", 1},
      {"not a project", "/nowhere/at/all", "project_unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    progress_.events.clear();
    auto result = run({in_.string()}, c.target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(progress_.events.size(), c.events);
    EXPECT_TRUE(sink_->take().empty());
    EXPECT_EQ(cancel_import_batch(*core_, kBatch), false);
  }
  EXPECT_TRUE(acquire_project_lock(damaged.path, HoldKind::kOwner));
}

TEST_F(GalleryImportTest, FileNameThatIsNotUtf8IsImportedFromItsRealPath) {
  const std::string name = "\xff\xfe.png";
  file(name, "image bytes");
  auto result = run({in_.string()}, project_.path);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->imported_nodes.size(), 1u);
  EXPECT_TRUE(result->failures.empty());
  EXPECT_EQ(progress_.events.back().current_path, in_.string() + "/\uFFFD\uFFFD.png");
  const AssetNode& node = result->imported_nodes[0];
  EXPECT_EQ(read_file(fs::path(project_.path) / *node.file_path), "image bytes");
}

}  // namespace
}  // namespace brim::testing
