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

// A root is judged on its lexical form ("." components and trailing separators dropped, ".."
// taken back a component): a link given as "link/", "link/." or "link/sub/.." is skipped like
// "link", never followed to its target.
TEST_F(GalleryImportTest, PreviewRootsAreJudgedOnTheirLexicalForm) {
  file("real/a.jpg"), file("real/b.jpg"), file("real/c.jpg");
  fs::create_directories(in_ / "real/sub");
  fs::create_directory_symlink(in_ / "real", in_ / "link");
  // A link out of the selection altogether (to a small folder: followed, "top/." would walk it).
  const fs::path outside = home_.home() / "outside";
  write_file(outside / "d.jpg", "data");
  fs::create_directory_symlink(outside, in_ / "top");
  const std::string dir = in_.string();
  struct Case {
    std::string root;
    std::uint64_t accepted;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {dir + "/link", 0, 1},
      {dir + "/link/", 0, 1},
      {dir + "/link//", 0, 1},
      {dir + "/link/.", 0, 1},
      {dir + "/link/./", 0, 1},
      {dir + "/link/.//", 0, 1},
      {dir + "/link/./.", 0, 1},
      {dir + "/link/sub/..", 0, 1},
      {dir + "/link/sub/../", 0, 1},
      {dir + "/link/sub/../.", 0, 1},
      {dir + "/./link/.", 0, 1},
      {dir + "/real/../link/.", 0, 1},
      {dir + "/top/.", 0, 1},
      {dir + "/top/./", 0, 1},
      {dir + "/real/", 3, 0},
      {dir + "/real///", 3, 0},
      {dir + "/real/.", 3, 0},
      {dir + "/real/sub/..", 3, 0},
      {dir + "//real/./sub/..//", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto preview = preview_import(std::vector{c.root}, std::vector<std::string>{"image"});
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->accepted_count, c.accepted);
    EXPECT_EQ(preview->skipped_count, c.skipped);
    if (c.accepted > 0) {
      EXPECT_EQ(preview->files[0].source_path, dir + "/real/a.jpg");
    }
  }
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

// The batch expands its roots as the preview does: a linked root imports nothing, whatever its
// lexical form.
TEST_F(GalleryImportTest, BatchSkipsALinkedRootWhateverItsLexicalForm) {
  file("real/a.jpg"), file("real/b.jpg"), file("real/c.jpg");
  fs::create_directories(in_ / "real/sub");
  fs::create_directory_symlink(in_ / "real", in_ / "link");
  const std::string dir = in_.string();
  for (const std::string root : {"/link/.", "/link/./", "/link/.//", "/link/sub/.."}) {
    SCOPED_TRACE(root);
    progress_.events.clear();
    auto result = run({dir + root}, project_.path);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->imported_nodes.empty());
    EXPECT_TRUE(result->failures.empty());
    EXPECT_EQ(result->skipped_count, 1u);
    EXPECT_EQ(progress_.events, (std::vector<ImportProgress>{event(0, 0, 0, 0, false)}));
  }
  EXPECT_TRUE(nodes_of(project_.path).empty());
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(GalleryImportTest, CancellationStopsBeforeTheNextFile) {
  file("1.png"), file("2.png"), file("3.png");
  struct Case {
    const char* label;
    std::optional<std::uint64_t> cancel_at_event;  // the event after which it arrives
    std::optional<std::size_t> cancel_after_copy;  // or the copy (1 for the first) it follows
    std::size_t events;
    std::size_t imported;
    bool last_event_cancelled;
  };
  const Case cases[] = {
      {"before the first file", 0, std::nullopt, 1, 0, false},
      // The file already copied is stored and reported before the batch stops.
      {"after the first file's copy", std::nullopt, 1, 2, 1, true},
      {"after the last file's copy", std::nullopt, 3, 4, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    progress_.events.clear();
    progress_.on_event = [&](const ImportProgress& p) {
      if (c.cancel_at_event && p.completed == *c.cancel_at_event) {
        EXPECT_EQ(cancel_import_batch(*core_, kBatch), true);
      }
    };
    ImportBatchOptions options;
    std::vector<std::string> copied;
    options.after_copy = [&](const fs::path& copy) {
      copied.push_back(copy.string());
      if (c.cancel_after_copy && copied.size() == *c.cancel_after_copy) {
        EXPECT_EQ(cancel_import_batch(*core_, kBatch), true);
      }
      return true;
    };
    auto result =
        run_import_batch(*core_, progress_, kBatch, project_.path, std::vector{in_.string()},
                         std::vector<std::string>{"image"}, options);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(progress_.events.size(), c.events);
    EXPECT_EQ(progress_.events.back().cancelled, c.last_event_cancelled);
    EXPECT_EQ(progress_.events.back().imported, c.imported);
    EXPECT_EQ(result->imported_nodes.size(), c.imported);
    EXPECT_EQ(copied.size(), c.imported) << "no file is touched after the cancellation";
    EXPECT_TRUE(result->cancelled);
    // Only a batch that imported something announces it.
    EXPECT_EQ(sink_->take().size(), c.imported > 0 ? 1u : 0u);
  }
}

// A crash between a file's copy and its flush (the batch's options stop it right there, and the
// test then loses every copy the batch has not reported yet, as a power loss loses bytes that
// were never flushed) leaves no committed row naming a file that is not whole: the rows are
// those of the groups committed before, each naming its whole file.
TEST_F(GalleryImportTest, NoCommittedRowNamesAFileThatIsNotWhole) {
  constexpr std::size_t kFiles = kImportGroupFiles + 6;
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < kFiles; ++i) {
    sources.push_back(file(fmt::format("{:03}.png", i), fmt::format("bytes of file {}", i)));
  }
  struct Case {
    const char* label;
    std::size_t stop_at;    // the copy (1 for the first) after which the batch stops
    std::size_t committed;  // the rows left behind
  };
  const Case cases[] = {
      {"the first file", 1, 0},
      {"the last file of the first group", kImportGroupFiles, 0},
      {"the first file of the second group", kImportGroupFiles + 1, kImportGroupFiles},
      {"a later file of the second group", kImportGroupFiles + 4, kImportGroupFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Project target = open_new(fmt::format("Crash {}", c.stop_at));
    ASSERT_TRUE(close_active_project(*core_));
    progress_.events.clear();
    progress_.on_event = nullptr;
    std::vector<fs::path> copies;
    ImportBatchOptions options;
    options.after_copy = [&](const fs::path& copy) {
      copies.push_back(copy);
      return copies.size() < c.stop_at;
    };
    auto result =
        run_import_batch(*core_, progress_, kBatch, target.path, std::vector{in_.string()},
                         std::vector<std::string>{"image"}, options);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(copies.size(), c.stop_at);
    // Every copy not reported by an event was not known to be on disk: the crash empties it.
    const std::size_t reported = progress_.events.size() - 1;
    EXPECT_EQ(reported, c.committed);
    for (std::size_t i = reported; i < copies.size(); ++i) fs::resize_file(copies[i], 0);

    const auto rows = nodes_of(target.path);
    ASSERT_EQ(rows.size(), c.committed);
    for (const AssetNode& row : rows) {
      ASSERT_TRUE(row.file_path);
      const std::size_t index = std::stoul(row.title.value_or("x").substr(0, 3));
      EXPECT_EQ(read_file(fs::path(target.path) / *row.file_path), read_file(sources[index]))
          << *row.title;
    }
    sink_->take();
    ASSERT_TRUE(open_project_at(core_, project_.path));
  }
}

// A group whose commit fails: its files become failures with the commit's message and their
// copies are removed; the batch goes on with the next group.
TEST_F(GalleryImportTest, AFailedCommitFailsItsGroupAndRemovesTheCopies) {
  const std::string one = file("1.png"), two = file("2.png");
  {
    auto db = open_lineage_db(project_.path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->database().execute_batch(
        "CREATE TRIGGER refuse_two BEFORE INSERT ON node WHEN NEW.title = '2.png' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto result = run({in_.string()}, project_.path);
  ASSERT_TRUE(result) << result.error().message;
  const std::string message = "Could not insert node: refused";
  EXPECT_EQ(result->failures, (std::vector<ImportFailure>{{one, message}, {two, message}}));
  EXPECT_TRUE(result->imported_nodes.empty());
  EXPECT_EQ(progress_.events, (std::vector<ImportProgress>{
                                  event(0, 2, 0, 0, false),
                                  event(1, 2, 0, 1, false, one),
                                  event(2, 2, 0, 2, false, two),
                              }));
  EXPECT_TRUE(fs::is_empty(fs::path(project_.path) / "assets")) << "the copies are gone";
  EXPECT_TRUE(nodes_of(project_.path).empty());
  EXPECT_TRUE(sink_->take().empty());

  // The open project's graph is read afresh after the failure: the next import is placed where
  // the first node of an empty graph goes.
  fs::remove(two);
  progress_.events.clear();
  auto again = run({in_.string()}, project_.path);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(again->imported_nodes.size(), 1u);
  EXPECT_EQ(nodes_of(project_.path), again->imported_nodes);
}

// An imported file keeps its source's permission bits (a private file stays private), less the
// umask, as `cp` makes it.
TEST_F(GalleryImportTest, CopiesKeepTheSourcesPermissionBits) {
  const std::string secret = file("secret.png"), shared = file("shared.png");
  fs::permissions(secret, fs::perms(0600));
  fs::permissions(shared, fs::perms(0666));
  const mode_t old_umask = ::umask(022);
  auto result = run({in_.string()}, project_.path);
  ::umask(old_umask);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->imported_nodes.size(), 2u);
  auto mode_of = [&](const AssetNode& node) {
    struct stat st {};
    EXPECT_EQ(::stat((fs::path(project_.path) / *node.file_path).c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(result->imported_nodes[0]), 0600u) << "secret.png";
  EXPECT_EQ(mode_of(result->imported_nodes[1]), 0644u) << "shared.png";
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
