/*
 * Drives the project lifecycle through the core functions that create or recover, open, close and
 * resolve assets. Each test checks the Project returned, the files left on disk, the notices
 * drained from sink_, and exact error codes and messages. Refusals are expected to leave the
 * active project and the notice stream untouched. ForeignLockHolder probes the lock file from
 * outside the core. One test swaps in a failing workspace reader and restores it before asserting.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/projects.h"
#include "storage/project.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

using ProjectsTest = CoreTest;

TEST_F(ProjectsTest, CreateOpenCloseSendTheirNotices) {
  // The name is trimmed, so "  Moodboard  " becomes folder Moodboard under the canonical
  // workspace. No request id is stored when none is given.
  auto created = create_or_recover_project(core_, workspace(), "  Moodboard  ", std::nullopt);
  ASSERT_TRUE(created) << created.error().message;
  const fs::path folder = fs::canonical(workspace()) / "Moodboard";
  EXPECT_EQ(created->path, folder.string());
  EXPECT_EQ(created->name, "Moodboard");
  EXPECT_FALSE(created->creation_request_id);
  EXPECT_TRUE(fs::is_directory(folder / "assets"));
  EXPECT_TRUE(fs::exists(folder / "lineage.db"));
  EXPECT_TRUE(fs::exists(folder / ".brimvellion.lock"));

  // Opening the active project again changes nothing and says nothing.
  auto again = open_project_at(core_, folder);
  // Opening the already-active project returns an equal Project, and the notice list below shows
  // it added no notice.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);

  ASSERT_TRUE(close_active_project(*core_));
  // A second close still succeeds and sends project-closed with an empty path, which gives three
  // notices in all.
  ASSERT_TRUE(close_active_project(*core_));
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{
                               change(created->path, "project-opened"),
                               change(created->path, "project-closed"),
                               change("", "project-closed"),
                           }));
  // The outer Result succeeds, and the inner optional is empty because no project is active.
  auto active = active_project(*core_);
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);
  // Closing never removes the lock file.
  EXPECT_TRUE(fs::exists(folder / ".brimvellion.lock"));
}

TEST_F(ProjectsTest, OpeningAnotherProjectReplacesTheActiveOneWithoutClosingNotice) {
  const Project a = open_new("A");
  ASSERT_TRUE(close_active_project(*core_));
  const Project b = open_new("B");
  sink_->take();
  auto reopened = open_project_at(core_, a.path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  // Replacing B with A sends only A's project-opened, with no project-closed for B.
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{change(a.path, "project-opened")}));
  // B's lock was released with it: another process can take it now.
  ForeignLockHolder holder(b.path);
  EXPECT_TRUE(holder.holding()) << holder.report();
}

TEST_F(ProjectsTest, StoredPathIsReplacedByTheCanonicalOne) {
  const Project p = open_new("Moved");
  ASSERT_TRUE(close_active_project(*core_));
  // The stored path is overwritten with a relative one, then the project is opened through a
  // symlink to its folder.
  Project doc = *read_project_json(p.path);
  doc.path = "relative/elsewhere";
  ASSERT_TRUE(write_project_json(p.path, doc));
  // Open through a link to the folder: the canonical path wins.
  const fs::path link = home_.home() / "link";
  fs::create_directory_symlink(p.path, link);
  auto opened = open_project_at(core_, link);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->path, p.path);
  EXPECT_EQ(read_project_json(p.path)->path, "relative/elsewhere");  // the file is not rewritten
}

TEST_F(ProjectsTest, OpenFailuresLeaveTheActiveProjectAlone) {
  const Project active = open_new("Active");
  const fs::path plain = home_.home() / "plain";
  fs::create_directories(plain);
  const fs::path dir_meta = home_.home() / "dirmeta";
  // project.json exists here but as a directory, which is refused as not a regular file.
  fs::create_directories(dir_meta / "project.json");
  struct Case {
    const char* name;
    fs::path folder;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"relative", "some/where", "invalid_project", "project path must be absolute"},
      {"no project.json", plain, "invalid_project", "not a Brimvellion project: missing project.json"},
      {"project.json is a folder", dir_meta, "invalid_project",
       "project metadata must be a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_project_at(core_, c.folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), core_error(c.code, c.message));
  }
  // The refused opens created no database or lock file in the plain folder, left the active
  // project alone and sent no notice.
  EXPECT_FALSE(fs::exists(plain / "lineage.db"));
  EXPECT_FALSE(fs::exists(plain / ".brimvellion.lock"));
  EXPECT_EQ(active_project(*core_)->value().path, active.path);
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(ProjectsTest, ProjectOwnedByAnotherProcessIsRefused) {
  const Project mine = open_new("Mine");
  ASSERT_TRUE(close_active_project(*core_));
  const Project theirs = open_new("Theirs");
  ASSERT_TRUE(close_active_project(*core_));
  ASSERT_TRUE(open_project_at(core_, mine.path));
  sink_->take();

  ForeignLockHolder holder(theirs.path);
  ASSERT_TRUE(holder.holding()) << holder.report();
  // The foreign holder takes precedence: the open is refused, "Mine" stays active and no notice is
  // sent. After release() the same open succeeds.
  auto opened = open_project_at(core_, theirs.path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), core_error("project_owned",
                                       "the project is already open in another Brimvellion process"));
  EXPECT_EQ(active_project(*core_)->value().path, mine.path);
  EXPECT_TRUE(sink_->take().empty());
  holder.release();
  EXPECT_TRUE(open_project_at(core_, theirs.path));
}

TEST_F(ProjectsTest, MissingDatabaseIsCreatedOnOpen) {
  const Project p = open_new("Fresh");
  ASSERT_TRUE(close_active_project(*core_));
  // The WAL and shared-memory sidecars are removed too, so the open finds no trace of a database
  // and must create one.
  fs::remove(fs::path(p.path) / "lineage.db");
  fs::remove(fs::path(p.path) / "lineage.db-wal");
  fs::remove(fs::path(p.path) / "lineage.db-shm");
  ASSERT_TRUE(open_project_at(core_, p.path));
  EXPECT_TRUE(fs::exists(fs::path(p.path) / "lineage.db"));
}

TEST_F(ProjectsTest, NameAndRequestIdRules) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> request_id;
    bool ok;
    const char* message;
  };
  // Name limits count characters, not bytes: 120 two-byte characters (240 bytes) pass, while 121
  // one-byte characters fail. A name of only blanks trims to empty and fails.
  const std::string name_120(120, 'n');
  const std::string name_121(121, 'n');
  std::string wide_120;
  for (int i = 0; i < 120; ++i) wide_120 += "\xC3\xA9";  // 120 characters, 240 bytes
  // Request ids are trimmed, then must be 1 to 128 characters from letters, digits, '.', '_' and
  // '-'. A blank inside, a slash or a non-ASCII letter fails. Each case uses its own name (r1, r2,
  // ...).
  const Case cases[] = {
      {"one character", "x", std::nullopt, true, ""},
      {"120 characters", name_120, std::nullopt, true, ""},
      {"120 two-byte characters", wide_120, std::nullopt, true, ""},
      {"121 characters", name_121, std::nullopt, false,
       "project name must contain 1 to 120 characters"},
      {"empty", "", std::nullopt, false, "project name must contain 1 to 120 characters"},
      {"only blanks", " \t\xE2\x80\x83 ", std::nullopt, false,
       "project name must contain 1 to 120 characters"},
      {"128-byte request id", "r1", std::string(128, 'a'), true, ""},
      {"trimmed request id", "r2", "  abc.DEF_1-2  ", true, ""},
      {"129-byte request id", "r3", std::string(129, 'a'), false,
       "requestId must contain 1 to 128 URL-safe characters"},
      {"empty request id", "r4", "", false, "requestId must contain 1 to 128 URL-safe characters"},
      {"blank inside", "r5", "a b", false, "requestId must contain 1 to 128 URL-safe characters"},
      {"slash", "r6", "a/b", false, "requestId must contain 1 to 128 URL-safe characters"},
      {"non-ASCII letter", "r7", "caf\xC3\xA9", false,
       "requestId must contain 1 to 128 URL-safe characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The view points into c.request_id, which outlives the call.
    std::optional<std::string_view> id;
    if (c.request_id) id = *c.request_id;
    auto created = create_or_recover_project(core_, workspace(), c.name, id);
    if (c.ok) {
      ASSERT_TRUE(created) << created.error().message;
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), core_error("invalid_request", c.message));
    }
  }
  auto trimmed = create_or_recover_project(core_, workspace(), "r8", std::string_view(" tid "));
  ASSERT_TRUE(trimmed);
  // The stored creation_request_id is the trimmed form: " tid " becomes "tid".
  EXPECT_EQ(trimmed->creation_request_id, "tid");
}

TEST_F(ProjectsTest, RequestIdRecoversTheProjectItCreated) {
  auto first = create_or_recover_project(core_, workspace(), "Board", std::string_view("req-1"));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(close_active_project(*core_));
  sink_->take();

  // The same id with the same name returns the existing folder and reopens it, sending only
  // project-opened.
  auto second = create_or_recover_project(core_, workspace(), "Board", std::string_view("req-1"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{change(first->path, "project-opened")}));

  // The same id with a different name is refused. The single workspace entry counted below shows
  // nothing new was created.
  auto conflict = create_or_recover_project(core_, workspace(), "Other", std::string_view("req-1"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), core_error("idempotency_conflict",
                                         "requestId was already used with a different project name"));
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(workspace())) {
    (void)entry;
    ++folders;
  }
  EXPECT_EQ(folders, 1u);
}

TEST_F(ProjectsTest, RecoveryScanSkipsLinksAndBrokenProjects) {
  fs::create_directories(workspace());
  // A link to a project folder that carries the request id, and a folder with broken metadata.
  const fs::path elsewhere = home_.home() / "elsewhere" / "Linked";
  fs::create_directories(elsewhere);
  // The linked project carries req-9 and "Board", yet creation makes a fresh Board under the
  // workspace. This shows the scan skipped the symlink, and the unparsable Broken/project.json did
  // not stop it.
  ASSERT_TRUE(write_project_json(elsewhere, Project{elsewhere.string(), "Board", std::nullopt,
                                                    "2024-01-01T00:00:00.000Z",
                                                    "2024-01-01T00:00:00.000Z", "req-9", 1}));
  fs::create_directory_symlink(elsewhere, workspace() / "Linked");
  write_file(workspace() / "Broken" / "project.json", "{not json");

  auto created = create_or_recover_project(core_, workspace(), "Board", std::string_view("req-9"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->path, (fs::canonical(workspace()) / "Board").string());
}

// The workspace reader of this test: "." and "..", then a read error, as a failing disk gives it.
dirent* projects_test_failing_reader(DIR* dir) {
  // Any real entry is skipped, so only "." and ".." come back. readdir signals both end and error
  // with nullptr, so errno = EIO is what marks this end as a failure.
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") return entry;
  }
  errno = EIO;
  return nullptr;
}

TEST_F(ProjectsTest, RecoveryScanFailsOnAListingError) {
  // The project an earlier attempt of "req-7" made, and an unrelated folder.
  fs::create_directories(workspace() / "Another");
  const fs::path made = workspace() / "Board";
  fs::create_directories(made);
  ASSERT_TRUE(write_project_json(made, Project{made.string(), "Board", std::nullopt,
                                               "2024-01-01T00:00:00.000Z",
                                               "2024-01-01T00:00:00.000Z", "req-7", 1}));
  // The reader is restored before any ASSERT, since a failing ASSERT returns early and would leave
  // the failing reader installed for later tests.
  const auto previous = set_workspace_entry_reader_for_tests(projects_test_failing_reader);
  auto retried = create_or_recover_project(core_, workspace(), "Board", std::string_view("req-7"));
  set_workspace_entry_reader_for_tests(previous);

  ASSERT_FALSE(retried);
  // Board with req-7 exists but was never listed, so the scan must fail rather than create another
  // folder. The message carries the OS error text and number.
  EXPECT_EQ(retried.error(),
            core_error("local_error",
                       "could not inspect the project workspace: Input/output error (os error 5)"));
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(workspace())) {
    folders.insert(entry.path().filename().string());
  }
  EXPECT_EQ(folders, (std::set<std::string>{"Another", "Board"})) << "nothing was created";
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(ProjectsTest, SameNameTwiceGivesNumberedFolders) {
  const Project first = open_new("Moodboard");
  // A name already taken gets " 2", then " 3": three opens of "Moodboard" give Moodboard,
  // Moodboard 2 and Moodboard 3.
  const Project second = open_new("Moodboard");
  const Project third = open_new("Moodboard");
  const fs::path ws = fs::canonical(workspace());
  EXPECT_EQ(first.path, (ws / "Moodboard").string());
  EXPECT_EQ(second.path, (ws / "Moodboard 2").string());
  EXPECT_EQ(third.path, (ws / "Moodboard 3").string());
}

TEST_F(ProjectsTest, WorkspaceRules) {
  // A missing workspace is created with its parents.
  const fs::path deep = home_.home() / "a" / "b" / "c";
  // A missing workspace is created with all its parents (a/b/c) before the project folder.
  ASSERT_TRUE(create_or_recover_project(core_, deep, "P", std::nullopt));
  EXPECT_TRUE(fs::is_directory(deep / "P"));

  fs::create_directory_symlink(deep, home_.home() / "ws-link");
  write_file(home_.home() / "ws-file", "x");
  struct Case {
    fs::path workspace;
    const char* code;
    const char* message;
  };
  // Each bad workspace is refused with invalid_project. A relative path is reported as "project
  // parent", a symlink and a regular file by their own messages.
  const Case cases[] = {
      {"relative/ws", "invalid_project", "project parent must be absolute"},
      {home_.home() / "ws-link", "invalid_project", "project workspace must not be a symlink"},
      {home_.home() / "ws-file", "invalid_project", "project workspace must be a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace.string());
    auto created = create_or_recover_project(core_, c.workspace, "P", std::nullopt);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), core_error(c.code, c.message));
  }
}

TEST_F(ProjectsTest, RegisteredProjectAndAssetResolution) {
  const Project p = open_new("Reg");
  ASSERT_TRUE(close_active_project(*core_));
  write_file(fs::path(p.path) / "assets" / "a.png", "png");

  // Resolution works on a closed project and returns the absolute path of the asset under the
  // project folder.
  auto found = resolve_registered_asset(p.path, "assets/a.png");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (fs::path(p.path) / "assets" / "a.png").string());

  struct Case {
    fs::path folder;
    const char* asset;
    const char* code;
    std::string message;
  };
  // Failures are told apart by code: a missing file (asset_missing) and a backslash path
  // (local_error). A relative project path and a folder without project.json give invalid_project.
  // A folder that does not exist gives project_unavailable with the OS error text.
  const Case cases[] = {
      {p.path, "assets/missing.png", "asset_missing", "asset file does not exist: assets/missing.png"},
      {p.path, "assets\\a.png", "local_error", "Asset paths must use project-relative forward slashes."},
      {"rel/ative", "assets/a.png", "invalid_project", "registered project path must be absolute"},
      {home_.home() / "nope", "assets/a.png", "project_unavailable",
       "could not resolve registered project: No such file or directory (os error 2)"},
      {home_.home(), "assets/a.png", "invalid_project", "not a Brimvellion project: missing project.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset);
    auto r = resolve_registered_asset(c.folder, c.asset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core_error(c.code, c.message));
  }
}

TEST_F(ProjectsTest, PoisonedStateLockIsReportedNotACrash) {
  open_new("P");
  // A holder that fails abnormally leaves the lock unusable.
  auto failed = core_->state().with_locked([](auto&) -> Result<void> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(failed);
  auto active = active_project(*core_);
  // After poisoning, reading the active project and closing both fail with core_unavailable, and
  // no notice is sent.
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error(), core_error("core_unavailable", "desktop core state lock is poisoned"));
  auto closed = close_active_project(*core_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "core_unavailable");
  EXPECT_TRUE(sink_->take().empty());
}

}  // namespace
}  // namespace brim::testing
