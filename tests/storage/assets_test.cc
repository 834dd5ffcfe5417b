/*
 * Exercises the project asset helpers on real files, links and FIFOs. It covers text checks on
 * "assets/..." paths and resolving them through links to an absolute path inside the canonical
 * assets folder, or to nothing when no entry is there. It also covers creating that folder,
 * importing a file under a derived name by replacing whatever holds that name, copying to a new
 * file that must not exist, and opening an asset scope. Failures are compared by their exact
 * message, whose "(os error N)" suffix carries the errno of the call that failed. Tests that need
 * a fresh project make a TempDir for each case.
 */
#include "storage/assets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A project folder (under a canonical temporary folder) with a few assets.
class AssetsTest : public ::testing::Test {
 protected:
  // The project path is canonicalized so that expected paths compare equal to resolved ones even
  // when the temporary folder's path passes through a link. Only the project folder is created;
  // assets_ is left missing, which ResolvingCreatesAMissingAssetsFolder and
  // ImportRefusesASourceThatIsNotAFile depend on.
  AssetsTest() : project_(fs::canonical(dir_.path()) / "project"), assets_(project_ / "assets") {
    fs::create_directories(project_);
  }

  TempDir dir_;
  fs::path project_;
  fs::path assets_;
};

TEST_F(AssetsTest, RefusesAssetPathsByTheirText) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string slashes = "Asset paths must use project-relative forward slashes.";
  const std::string begin = "Asset path must begin with assets/.";
  const std::string name_a_file = "Asset path must name a file inside assets/.";
  const std::string segment = "Asset path contains an invalid segment.";
  // The rows pin the order of the checks. A backslash is refused before the prefix is looked at,
  // so "assets/sub\..\..\project.json" gets the slashes message, not the segment one. The prefix
  // must match exactly, case included, and bare "assets" names no file. An empty, "." or ".."
  // segment is refused even where it would stay inside, as in "assets/sub/..".
  const std::vector<Case> cases = {
      {"assets\\x.png", slashes},  {"assets/sub\\..\\..\\project.json", slashes},
      {"Assets/x.png", begin},     {"/assets/x.png", begin},
      {"./assets/x.png", begin},   {"", begin},
      {"project.json", begin},     {"assets", name_a_file},
      {"assets/", segment},        {"assets//x.png", segment},
      {"assets/./x.png", segment}, {"assets/../project.json", segment},
      {"assets/sub/", segment},    {"assets/sub/..", segment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_project_asset(project_, c.path);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), c.message);
  }
}

TEST_F(AssetsTest, ResolvesInsideTheAssetsFolderOnly) {
  write_file(assets_ / "sub" / "x.png", "x");
  write_file(assets_ / "y.png", "y");
  write_file(project_ / "project.json", "{}");
  write_file(dir_ / "outside.png", "o");
  // The links: out.png points outside the project and meta.json to a project file outside assets.
  // in.png and self stay inside, self naming the assets folder itself. dangling.png has no target.
  fs::create_symlink(dir_ / "outside.png", assets_ / "out.png");
  fs::create_symlink("../project.json", assets_ / "meta.json");
  fs::create_symlink("sub/x.png", assets_ / "in.png");
  fs::create_symlink(".", assets_ / "self");
  fs::create_symlink("missing.png", assets_ / "dangling.png");

  using Resolved = std::optional<fs::path>;
  struct Case {
    std::string path;
    Resolved found;       // when it resolves
    std::string message;  // when it fails
  };
  const std::string outside = "Asset path resolves outside the project assets directory.";
  // A case with an empty message must succeed, with found holding the resolved path or nullopt
  // when no entry is there. Nullopt covers a missing parent folder, a regular file used as a
  // folder and a dangling link inside assets. Links are followed before the place is checked, so
  // assets/in.png yields the sub path and assets/self/y.png comes back to y.png. A target outside
  // assets fails even when it lies inside the project.
  const std::vector<Case> cases = {
      {"assets/sub/x.png", assets_ / "sub" / "x.png", ""},
      {"assets/y.png", assets_ / "y.png", ""},
      {"assets/sub", assets_ / "sub", ""},
      {"assets/in.png", assets_ / "sub" / "x.png", ""},
      {"assets/self/y.png", assets_ / "y.png", ""},
      {"assets/missing.png", std::nullopt, ""},
      {"assets/nofolder/x.png", std::nullopt, ""},
      {"assets/y.png/x.png", std::nullopt, ""},
      {"assets/dangling.png", std::nullopt, ""},
      {"assets/out.png", std::nullopt, outside},
      {"assets/meta.json", std::nullopt, outside},
      // The assets folder itself is not a file inside it.
      {"assets/self", std::nullopt, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_project_asset(project_, c.path);
    if (!c.message.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), c.message);
    } else {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(*resolved, c.found);
    }
  }
}

TEST_F(AssetsTest, ResolvingCreatesAMissingAssetsFolder) {
  // Resolving a name under a missing assets folder succeeds with nullopt after making the folder,
  // and puts nothing in it.
  auto resolved = resolve_project_asset(project_, "assets/x.png");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, std::nullopt);
  EXPECT_TRUE(fs::is_directory(assets_));
  EXPECT_TRUE(fs::is_empty(assets_));
}

TEST_F(AssetsTest, AssetsFolderMustStayInsideTheProject) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& project, const fs::path& outside);
    std::string message;
  };
  const std::string inside = "Project assets directory must stay inside the project folder.";
  // The link to "." makes assets the project folder itself, which is refused just as a link
  // outside is. A regular file named assets fails only when the folder is made, with ENOTDIR (20).
  const std::vector<Case> cases = {
      {"link outside",
       [](const fs::path& p, const fs::path& o) { fs::create_symlink(o, p / "assets"); }, inside},
      {"link to the project",
       [](const fs::path& p, const fs::path&) { fs::create_symlink(".", p / "assets"); }, inside},
      {"regular file", [](const fs::path& p, const fs::path&) { write_file(p / "assets", ""); },
       "Could not create assets dir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh TempDir per case keeps one case's assets entry from meeting the next case's.
    TempDir dir;
    const fs::path project = dir / "p";
    const fs::path outside = dir / "elsewhere";
    fs::create_directories(project);
    fs::create_directories(outside);
    c.make(project, outside);
    // All three entry points apply the same check and give the same message.
    EXPECT_EQ(error_of(ensure_assets_dir(project)), c.message);
    EXPECT_EQ(error_of(resolve_project_asset(project, "assets/x.png")), c.message);
    write_file(dir / "src.png", "x");
    EXPECT_EQ(error_of(import_file_to_assets(project, dir / "src.png", "n-1")), c.message);
    // Whatever the failure, nothing was written through a link into the outside folder.
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A missing project folder fails while canonicalizing it, with ENOENT (2).
  EXPECT_EQ(error_of(ensure_assets_dir(dir_ / "missing")),
            "Could not resolve project folder: No such file or directory (os error 2)");
}

// A failure names the error number of the call that failed beside the message, so that a caller
// tells a passing shortage from a path that will never resolve; a path refused for its form or
// its place has none.
TEST_F(AssetsTest, AFailureCarriesTheErrorNumberBehindIt) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& project, const fs::path& outside);
    std::string asset_path;
    std::string message;
    int os_error;
  };
  // os_error is 0 where the path is refused for its form or its place, and the errno otherwise:
  // ELOOP (40) for a link naming itself, ENOTDIR (20) for an assets file, ENOENT (2) for a removed
  // project.
  const std::vector<Case> cases = {
      {"a link out",
       [](const fs::path& p, const fs::path& o) {
         fs::create_symlink(o / "x.png", p / "assets" / "x.png");
       },
       "assets/x.png", "Asset path resolves outside the project assets directory.", 0},
      {"a link to itself",
       [](const fs::path& p, const fs::path&) {
         fs::create_symlink("x.png", p / "assets" / "x.png");
       },
       "assets/x.png",
       "Could not resolve asset file: Too many levels of symbolic links (os error 40)", ELOOP},
      {"a refused path", [](const fs::path&, const fs::path&) {}, "assets/../x.png",
       "Asset path contains an invalid segment.", 0},
      {"the assets folder a link out",
       [](const fs::path& p, const fs::path& o) {
         fs::remove(p / "assets");
         fs::create_symlink(o, p / "assets");
       },
       "assets/x.png", "Project assets directory must stay inside the project folder.", 0},
      {"the assets folder a file",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / "assets");
         write_file(p / "assets", "");
       },
       "assets/x.png", "Could not create assets dir: Not a directory (os error 20)", ENOTDIR},
      {"the project folder gone", [](const fs::path& p, const fs::path&) { fs::remove_all(p); },
       "assets/x.png", "Could not resolve project folder: No such file or directory (os error 2)",
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path project = dir / "p";
    const fs::path outside = dir / "elsewhere";
    // Each project starts with its assets folder made, and the cases that replace it remove it
    // first. outside/x.png exists so that the link out has a target; a dangling link would resolve
    // to nullopt instead of failing.
    fs::create_directories(project / "assets");
    write_file(outside / "x.png", "x");
    c.make(project, outside);
    auto detailed = resolve_project_asset_detailed(project, c.asset_path);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().message, c.message);
    EXPECT_EQ(detailed.error().os_error, c.os_error);
    // The plain form reports the same message and drops the number.
    EXPECT_EQ(error_of(resolve_project_asset(project, c.asset_path)), c.message);
  }
}

TEST_F(AssetsTest, ImportNamesTheCopyFromTheNameAndTheSourceExtension) {
  struct Case {
    std::string source_name;
    std::string name;
    std::string asset_path;
  };
  // The extension is the part after the last dot, lowercased, with non-alphanumerics dropped, or
  // bin when nothing is left. So "archive.tar.gz" gives gz, while ".profile" and "name." give bin.
  // Non-ASCII characters are dropped, leaving "t" from the UTF-8 extension, but the invalid byte
  // in "bad.\xFFpng" gives bin. The name is cleaned as a stem: "  My: Title?. " becomes "My-
  // Title-".
  const std::vector<Case> cases = {
      {"photo.JPG", "n-1234", "assets/n-1234.jpg"},
      {"README", "n-1234", "assets/n-1234.bin"},
      {".profile", "n-1234", "assets/n-1234.bin"},
      {"archive.tar.gz", "n-1234", "assets/n-1234.gz"},
      {"clip.Mp4!", "n-5", "assets/n-5.mp4"},
      {"name.", "n-5", "assets/n-5.bin"},
      {"voice.\xC3\xA9t\xC3\xA9", "n-6", "assets/n-6.t"},
      {"bad.\xFFpng", "n-7", "assets/n-7.bin"},
      {"x.png", "  My: Title?. ", "assets/My- Title-.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_name);
    const fs::path source = dir_ / "in" / c.source_name;
    write_file(source, "bytes of " + c.source_name);
    auto imported = import_file_to_assets(project_, source, c.name);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, c.asset_path);
    EXPECT_EQ(read_file(project_ / *imported), "bytes of " + c.source_name);
  }
  // Only the copies are left: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(assets_), {}), static_cast<long>(cases.size()) - 1)
      << "two rows share the name n-1234.bin";
}

TEST_F(AssetsTest, ImportReplacesAFileOfTheSameNameButNeverFollowsALink) {
  write_file(dir_ / "a.png", "new");
  write_file(assets_ / "n-1.png", "old");
  ASSERT_EQ(import_file_to_assets(project_, dir_ / "a.png", "n-1").value(), "assets/n-1.png");
  EXPECT_EQ(read_file(assets_ / "n-1.png"), "new");

  // A link of that name is replaced itself; its target is never written.
  write_file(dir_ / "victim.png", "keep");
  // The replacement goes by name: victim.png keeps its bytes and n-2.png becomes a plain file.
  fs::create_symlink(dir_ / "victim.png", assets_ / "n-2.png");
  ASSERT_TRUE(import_file_to_assets(project_, dir_ / "a.png", "n-2"));
  EXPECT_FALSE(fs::is_symlink(assets_ / "n-2.png"));
  EXPECT_EQ(read_file(assets_ / "n-2.png"), "new");
  EXPECT_EQ(read_file(dir_ / "victim.png"), "keep");

  // A FIFO of that name is replaced, not opened (which would block).
  ASSERT_EQ(::mkfifo((assets_ / "n-3.png").c_str(), 0600), 0);
  ASSERT_TRUE(import_file_to_assets(project_, dir_ / "a.png", "n-3"));
  EXPECT_EQ(read_file(assets_ / "n-3.png"), "new");

  // Importing an asset onto itself keeps its bytes.
  ASSERT_TRUE(import_file_to_assets(project_, assets_ / "n-1.png", "n-1"));
  EXPECT_EQ(read_file(assets_ / "n-1.png"), "new");
}

TEST_F(AssetsTest, FailedImportLeavesNoTemporaryFile) {
  write_file(dir_ / "a.png", "new");
  // A non-empty folder holds the destination name, so the final replacement fails with EISDIR
  // (21).
  fs::create_directories(assets_ / "n-1.png" / "inside");
  EXPECT_EQ(error_of(import_file_to_assets(project_, dir_ / "a.png", "n-1")),
            "Could not import file: Is a directory (os error 21)");
  // The folder and its content survive, and the assets folder holds only it, so the temporary copy
  // was removed.
  EXPECT_TRUE(fs::is_directory(assets_ / "n-1.png" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(assets_), {}), 1);
}

TEST_F(AssetsTest, ImportRefusesASourceThatIsNotAFile) {
  fs::create_directories(dir_ / "folder.png");
  // A missing source and a folder source give the same message, which names the path as given.
  for (const fs::path& source : {dir_ / "missing.png", dir_ / "folder.png"}) {
    SCOPED_TRACE(source.string());
    EXPECT_EQ(error_of(import_file_to_assets(project_, source, "n-1")),
              "Source file does not exist: " + source.string());
  }
  EXPECT_FALSE(fs::exists(assets_)) << "the source is checked before the assets folder is made";
}

TEST_F(AssetsTest, CopyToANewFileNeverTakesAnExistingNameAndLeavesNothingOnFailure) {
  write_file(dir_ / "a.png", "new");
  fs::create_directories(dir_ / "folder.png");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  write_file(out / "taken.png", "old");
  fs::create_symlink(dir_ / "victim.png", out / "dangling.png");

  struct Case {
    const char* name;
    fs::path source;
    std::string destination;
    int error;
  };
  // Creation is exclusive: an existing name fails with EEXIST even when it is a link to nothing,
  // and that link is not followed to create victim.png. A folder source gives EISDIR, a FIFO
  // EINVAL and a missing source ENOENT; copy_to_new_file reports the bare errno as its error.
  const Case cases[] = {
      {"a file of that name", dir_ / "a.png", "taken.png", EEXIST},
      {"a dangling link of that name", dir_ / "a.png", "dangling.png", EEXIST},
      {"the source is a folder", dir_ / "folder.png", "new.png", EISDIR},
      {"the source is a FIFO", dir_ / "pipe.png", "new.png", EINVAL},
      {"the source is missing", dir_ / "missing.png", "new.png", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = copy_to_new_file(c.source, out / c.destination);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.error);
  }
  EXPECT_EQ(read_file(out / "taken.png"), "old");
  EXPECT_TRUE(fs::is_symlink(out / "dangling.png"));
  EXPECT_FALSE(fs::exists(dir_ / "victim.png")) << "a link is never followed";
  // Only taken.png and dangling.png remain, so no failed case left a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "nothing else was created";

  ASSERT_TRUE(copy_to_new_file(dir_ / "a.png", out / "new.png"));
  EXPECT_EQ(read_file(out / "new.png"), "new");
}

// Every copy keeps the source's permission bits without the set-id and sticky bits, less the
// umask, as `cp` makes it: a private file stays private.
TEST_F(AssetsTest, CopiesKeepTheSourcesPermissionBits) {
  struct Case {
    const char* name;
    mode_t source;
    mode_t umask;
    mode_t copy;
  };
  // The copy mode is source & 0777 & ~umask. So 0666 less 022 is 0644, 0664 less 077 is 0600, and
  // 07755 loses its 07000 bits to give 0755.
  const Case cases[] = {
      {"private", 0600, 022, 0600},
      {"readable by all", 0644, 022, 0644},
      {"writable by all, less the umask", 0666, 022, 0644},
      {"a stricter umask", 0664, 077, 0600},
      {"set-id and sticky bits dropped", 07755, 022, 0755},
  };
  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir_ / fmt::format("source-{}.png", ++n);
    write_file(source, "bytes");
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    // The umask is process-wide, so it is set just around the three copies. It is restored before
    // any ASSERT can leave the test early with it changed.
    const mode_t old_umask = ::umask(c.umask);
    auto imported = import_file_to_assets(project_, source, fmt::format("n-{}", n));
    // Over an existing file, through the temporary file that replaces it.
    auto replaced = import_file_to_assets(project_, source, fmt::format("n-{}", n));
    auto exported = copy_to_new_file(source, dir_ / fmt::format("export-{}.png", n));
    ::umask(old_umask);
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_TRUE(exported);
    // Only the replacing import and the export are checked for mode; the first import need only
    // succeed.
    EXPECT_EQ(mode_of(project_ / *replaced), c.copy);
    EXPECT_EQ(mode_of(dir_ / fmt::format("export-{}.png", n)), c.copy);
  }
}

TEST_F(AssetsTest, LongNamesFitTheNameLimit) {
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\xF0\x9F\x8E\xA8";  // four bytes each
  write_file(dir_ / "a.png", "x");
  auto imported = import_file_to_assets(project_, dir_ / "a.png", title);
  ASSERT_TRUE(imported) << imported.error();
  // 80 characters are 320 bytes; 62 of them and ".png" fit in 255.
  std::string expected_stem;
  for (int i = 0; i < 62; ++i) expected_stem += "\xF0\x9F\x8E\xA8";
  EXPECT_EQ(*imported, "assets/" + expected_stem + ".png");
  EXPECT_EQ(read_file(project_ / *imported), "x");
}

TEST(AssetNaming, NormalizeExtension) {
  // Dots and other non-alphanumerics are dropped wherever they stand, letters are lowercased and
  // at most 10 are kept. A result with nothing left becomes bin, as in the all non-ASCII row and
  // the empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".JPEG", "jpeg"},
      {"mp4!x", "mp4x"},
      {"abcdefghijkl", "abcdefghij"},
      {"\xC3\xA9\xC3\xA8", "bin"},
      {"", "bin"},
      {"...", "bin"},
      {"..tar", "tar"},
      {"a.b", "ab"},
      {"A1b2C3d4E5f6", "a1b2c3d4e5"},
      {"x\xC3\xA9y", "xy"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_extension(in), out);
  }
}

TEST(AssetNaming, AssetFileStem) {
  const std::string e = "\xC3\xA9";
  std::string hundred_e;
  for (int i = 0; i < 100; ++i) hundred_e += e;
  std::string eighty_e;
  for (int i = 0; i < 80; ++i) eighty_e += e;
  // The limit counts characters, not bytes: 100 two-byte characters keep 80, which is 160 bytes.
  // The third row is cut to 77 x's plus " . ", then trailing spaces and dots are trimmed. A name
  // with nothing left becomes "Untitled Project", and '/', ':' and '?' become '-'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(100, 'x'), std::string(80, 'x')},
      {hundred_e, eighty_e},
      {std::string(77, 'x') + " . " + std::string(20, 'y'), std::string(77, 'x')},
      {"", "Untitled Project"},
      {" ... ", "Untitled Project"},
      {"a/b: c?", "a-b- c-"},
      {"n-1234", "n-1234"},
  };
  for (const auto& [in, out] : cases) {
    // Only the first 20 bytes go into the trace, so long rows stay readable.
    SCOPED_TRACE(in.substr(0, 20));
    EXPECT_EQ(asset_file_stem(in), out);
  }
}

TEST_F(AssetsTest, AssetScopeOpensTheCanonicalAssetsFolder) {
  platform::AssetScope scope;
  fs::create_symlink(project_, dir_ / "link");
  // The project is named through a link, yet the scope gets the canonical assets path. It allows a
  // path under that folder that does not exist yet and refuses one elsewhere in the project.
  ASSERT_TRUE(allow_project_asset_scope(scope, dir_ / "link"));
  EXPECT_EQ(scope.folders(), std::vector<fs::path>{assets_});
  EXPECT_TRUE(scope.allows(assets_ / "sub" / "x.png"));
  EXPECT_FALSE(scope.allows(project_ / "project.json"));
  EXPECT_EQ(error_of(allow_project_asset_scope(scope, dir_ / "missing")),
            "Could not resolve project folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brim
