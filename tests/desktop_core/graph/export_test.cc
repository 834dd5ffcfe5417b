/*
 * Tests writing text and asset nodes out to a folder on disk. Items built by the helpers go
 * through export_items_to_folder, which returns ExportResult as {exported, skipped}: text becomes
 * a .txt file, and a file item copies its asset with a lowercased extension or ".bin". Names that
 * already exist get a number instead of being overwritten. A failing item stops the export but
 * keeps the files written before it, and FileSizeLimit forces a copy to fail part way.
 * export_project_nodes and resolve_active_asset are checked against the open project.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>

#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/reading.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

using ExportTest = CoreTest;

// The id and type are fixed; content that is nullopt or only whitespace is skipped rather than
// exported.
ExportItem text_item(std::string title, std::optional<std::string> content) {
  return ExportItem{"n-1", "text", std::move(title), std::nullopt, std::move(content)};
}

// file_path is relative to the project folder, as stored on a node.
ExportItem file_item(std::string title, std::string file_path) {
  return ExportItem{"n-2", "image", std::move(title), std::move(file_path), std::nullopt};
}

// Lists only direct entries, as a set, so comparisons ignore directory order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Lowers this process's file size limit, which binds root too: a write past `bytes` then fails
// with EFBIG (the signal that would come with it is ignored meanwhile).
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with EFBIG
  // instead of killing the test process. Only the soft limit changes.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is restored before the handler, so no write can cross the lowered limit while the
  // default, fatal handler is back in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // Not copyable, so the saved limit and handler are restored exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  // Limit and handler in force before the constructor, put back by the destructor.
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(ExportTest, NeverOverwritesAndNumbersNames) {
  const Project p = open_new();
  const fs::path dest = home_.home() / "out" / "deep";
  std::vector<ExportItem> items = {text_item("Notes", "one"), text_item("Notes", "two"),
                                   text_item("Notes", "three"), text_item("Blank", " \n\t"),
                                   text_item("None", std::nullopt)};
  auto first = export_items_to_folder(*core_, dest.string(), items);
  ASSERT_TRUE(first) << first.error().message;
  // Three Notes are written as "Notes", "Notes 2" and "Notes 3"; the blank and the absent content
  // give the two skips.
  EXPECT_EQ(*first, (ExportResult{3, 2}));
  EXPECT_EQ(read_file(dest / "Notes.txt"), "one");
  EXPECT_EQ(read_file(dest / "Notes 2.txt"), "two");
  EXPECT_EQ(read_file(dest / "Notes 3.txt"), "three");

  auto second = export_items_to_folder(*core_, dest.string(),
                                       std::vector<ExportItem>{text_item("Notes", "four")});
  ASSERT_TRUE(second);
  // Names 1 to 3 are taken from the first export, so the next free number is 4, and the existing
  // files stay as they were.
  EXPECT_EQ(read_file(dest / "Notes 4.txt"), "four");
  EXPECT_EQ(read_file(dest / "Notes.txt"), "one");
  // Exporting changes no project, so no notice is sent.
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(ExportTest, FileItemsCopyTheirAssets) {
  const Project p = open_new();
  const fs::path assets = fs::path(p.path) / "assets";
  write_file(assets / "pic.JPEG", "jpeg");
  write_file(assets / "raw", "raw");
  const fs::path dest = home_.home() / "out";
  std::vector<ExportItem> items = {
      {"n-1", "image", "Pic", "assets/pic.JPEG", std::nullopt},
      {"n-2", "image", "Raw", "assets/raw", std::nullopt},
      {"n-3", "image", "Gone", "assets/gone.png", std::nullopt},
      {"n-4", "image", "NoFile", std::nullopt, std::nullopt},
      {"n-5", "Text", "Capital", std::nullopt, std::string("body")},
  };
  auto r = export_items_to_folder(*core_, dest.string(), items);
  ASSERT_TRUE(r) << r.error().message;
  // Pic and Raw are exported. The missing asset, the item with no file and the "Text" item are
  // skipped; the last shows that the type is matched case-sensitively, since it has content.
  EXPECT_EQ(*r, (ExportResult{2, 3}));
  EXPECT_EQ(read_file(dest / "Pic.jpeg"), "jpeg");
  // An asset with no extension is written with ".bin".
  EXPECT_EQ(read_file(dest / "Raw.bin"), "raw");

  // A backslash in an asset path refuses the whole call, not just the item.
  std::vector<ExportItem> bad = {{"n-1", "image", "Bad", "assets\\x.png", std::nullopt}};
  auto refused = export_items_to_folder(*core_, dest.string(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error("local_error", "Asset paths must use project-relative forward slashes."));
}

// An exported asset keeps the asset's permission bits (a private import stays private); an
// exported text is made as before.
TEST_F(ExportTest, ExportedAssetsKeepTheirPermissionBits) {
  const Project p = open_new();
  const fs::path source = home_.home() / "private.png";
  write_file(source, "private");
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
  const mode_t old_umask = ::umask(022);
  auto node =
      import_file_node(*core_, p.path, source.string(), std::nullopt, std::nullopt, std::nullopt);
  const fs::path dest = home_.home() / "out";
  std::vector<ExportItem> items;
  // Items are built only if the import worked, so the export runs and the umask is put back before
  // any ASSERT can leave the test early.
  if (node) {
    items = {file_item("Private", *node->file_path), text_item("Notes", "text")};
  }
  auto exported = export_items_to_folder(*core_, dest.string(), items);
  ::umask(old_umask);
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE(exported) << exported.error().message;
  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(fs::path(p.path) / *node->file_path), 0600u);
  EXPECT_EQ(mode_of(dest / "Private.png"), 0600u);
  // The text file is made fresh: 0666 less the umask 022 gives 0644.
  EXPECT_EQ(mode_of(dest / "Notes.txt"), 0644u);
}

TEST_F(ExportTest, FailuresEndTheExportAndKeepEarlierFiles) {
  const Project p = open_new();
  write_file(home_.home() / "file", "x");
  auto r = export_items_to_folder(*core_, (home_.home() / "file" / "sub").string(),
                                  std::vector<ExportItem>{text_item("A", "a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core_error("export_failed",
                                  "could not create destination: Not a directory (os error 20)"));

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path dest = home_.home() / "ro";
  fs::create_directories(dest);
  write_file(fs::path(p.path) / "assets" / "a.png", "a");
  ASSERT_TRUE(export_items_to_folder(*core_, dest.string(),
                                     std::vector<ExportItem>{text_item("Kept", "k")}));
  ::chmod(dest.c_str(), 0555);
  auto denied =
      export_items_to_folder(*core_, dest.string(), std::vector<ExportItem>{text_item("New", "n")});
  ::chmod(dest.c_str(), 0755);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "export_failed");
  EXPECT_EQ(read_file(dest / "Kept.txt"), "k");
}

TEST_F(ExportTest, AFailedItemLeavesNothingUnderItsNameAndEarlierFilesStay) {
  const Project p = open_new();
  const fs::path assets = fs::path(p.path) / "assets";
  write_file(assets / "early.png", "early");
  fs::create_directories(assets / "folder");
  ASSERT_EQ(::mkfifo((assets / "pipe.png").c_str(), 0644), 0);
  write_file(assets / "big.png", std::string(64 * 1024, 'b'));

  struct Case {
    const char* name;
    std::string file_path;
    std::string message;
    // Held while the export runs.
    std::function<std::shared_ptr<void>()> during = [] { return nullptr; };
  };
  const Case cases[] = {
      {"source is a folder", "assets/folder", "Is a directory (os error 21)"},
      {"source is a FIFO", "assets/pipe.png", "Invalid argument (os error 22)"},
      {"copy fails part way", "assets/big.png", "File too large (os error 27)",
       [] { return std::make_shared<FileSizeLimit>(4096); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = home_.home() / "out" / c.name;
    const std::vector<ExportItem> items = {
        text_item("Kept", "k"), file_item("Early", "assets/early.png"),
        file_item("Failed", c.file_path), text_item("Never", "n")};
    // Declared outside the block so that the limit is restored when held dies, before the asserts
    // and any later writes.
    Result<ExportResult> r;
    {
      auto held = c.during();
      r = export_items_to_folder(*core_, dest.string(), items);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(to_command_text(r.error()), "export_failed: " + c.message);
    // Kept and Early come before the failing item and stay; the failing item leaves no partial
    // file, and Never is not reached.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"Early.png", "Kept.txt"}));
    EXPECT_EQ(read_file(dest / "Kept.txt"), "k");
    EXPECT_EQ(read_file(dest / "Early.png"), "early");
  }
  // The name the failed item would have taken is free for the next export.
  const fs::path dest = home_.home() / "out" / "source is a FIFO";
  auto again = export_items_to_folder(
      *core_, dest.string(), std::vector<ExportItem>{file_item("Failed", "assets/big.png")});
  ASSERT_TRUE(again) << again.error().message;
  // Compared with == so that a failure does not print 64 KiB of bytes.
  EXPECT_TRUE(read_file(dest / "Failed.png") == std::string(64 * 1024, 'b'));
}

TEST_F(ExportTest, ADestinationThatIsNotAbsoluteIsRefusedBeforeAnythingElse) {
  TempDir cwd;
  // Runs inside an empty temporary folder, so any file written through a relative destination
  // would show up in it.
  ScopedCwd in_cwd(cwd.path());
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "a project is open" : "no project is open");
    // With no project open the refusal still comes first: the destination is checked before the
    // core is asked for its project.
    if (open) open_new();
    // An empty path and "." are refused too, not taken as the working folder.
    for (const std::string dest : {"", "rel/dir", "."}) {
      SCOPED_TRACE(dest);
      auto r = export_items_to_folder(*core_, dest, std::vector<ExportItem>{text_item("A", "a")});
      ASSERT_FALSE(r);
      EXPECT_EQ(to_command_text(r.error()), "export_failed: destination must be an absolute path");
    }
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST_F(ExportTest, ProjectExportUsesGraphOrderAndNodeIds) {
  const Project p = open_new();
  auto a = create_origin_node(*core_, p.path, "text", std::string("Alpha"), std::string("a"),
                              std::nullopt, std::nullopt);
  auto b = create_origin_node(*core_, p.path, "text", std::nullopt, std::string("b"), std::nullopt,
                              std::nullopt);
  ASSERT_TRUE(a && b);
  // An empty path with no ids exports every node of the open project into its exports folder, in
  // graph order.
  auto all = export_project_nodes(*core_, "", {});
  ASSERT_TRUE(all) << all.error().message;
  const fs::path exports = fs::path(p.path) / "exports";
  EXPECT_EQ(all->dump(), nlohmann::ordered_json(
                             {{"directory", exports.string()}, {"exported", 2}, {"skipped", 0}})
                             .dump());
  EXPECT_EQ(read_file(exports / "Alpha.txt"), "a");
  // The untitled node is named after its type.
  EXPECT_EQ(read_file(exports / "Text.txt"), "b");

  // One unknown id refuses the whole export and is named in the message.
  auto unknown = export_project_nodes(*core_, p.path, std::vector<std::string>{a->id, "n-zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), core_error("node_not_found", "unknown export node id: n-zz"));
  // A path that is not the open project's is refused.
  auto mismatch = export_project_nodes(*core_, "/other", {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "project_mismatch");
}

TEST_F(ExportTest, ResolveActiveAsset) {
  const Project p = open_new();
  write_file(fs::path(p.path) / "assets" / "a.png", "a");
  auto found = resolve_active_asset(*core_, "assets/a.png");
  ASSERT_TRUE(found);
  // The relative asset path resolves to an absolute path inside the open project.
  EXPECT_EQ(*found, (fs::path(p.path) / "assets" / "a.png").string());
  auto missing = resolve_active_asset(*core_, "assets/b.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            core_error("asset_missing", "asset file does not exist: assets/b.png"));
  auto empty = read_project_graph(*core_, "");
  ASSERT_TRUE(empty);
  // No nodes were ever created in this project, so its graph serializes as two empty arrays.
  EXPECT_EQ(frontend_json(*empty), R"({"nodes":[],"edges":[]})");
}

}  // namespace
}  // namespace brim::testing
