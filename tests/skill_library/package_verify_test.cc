// Package manifests, safe paths, the text rule, and package folders on disk checked against their
// manifest.
#include "skill_library/package_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/sha256.h"
#include "print_skill_error.h"
#include "support/expect.h"
#include "support/fake_service_skills.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::package_manifest;
using testing::PackageFileSpec;
using testing::sample_skill_files;
using testing::TempDir;
using testing::write_package_folder;

// Builds the error every package check in this file fails with, so each case only has to give the
// message.
SkillError invalid(std::string message) {
  return SkillError{"skill_package_invalid", std::move(message)};
}

// The two expected values are fixed outputs of manifest_digest. Any change to how a line is
// written, or to the order in which lines are taken, changes them.
TEST(SkillPackageManifest, DigestIsOverPathSizeAndHashLinesInManifestOrder) {
  // The example of the catalog's format: scripts/run.py sorts before SKILL.md once lowered.
  const std::vector<SkillPackageFile> files = {{"scripts/run.py", 300, std::string(64, 'a')},
                                               {"SKILL.md", 12, std::string(64, 'b')}};
  EXPECT_EQ(manifest_digest(files),
            "30777a10754d7edb555c01f23543bf3f81fd6eea096ff1609e6e7a4d590444b2");
  // A single empty SKILL.md still contributes a size of 0 and the hash of no bytes, so an empty
  // file gives a digest of its own.
  EXPECT_EQ(manifest_digest({{"SKILL.md", 0, sha256_hex("").value()}}),
            "15b3ed5f978bc03693510ae37a5c2f1ec706686c497db194d216f6577c516958");
}

// A valid manifest of `n` files ("SKILL.md" and "f-NNN.md"), each of `bytes` bytes.
SkillPackage manifest_of(std::size_t n, std::uint64_t bytes = 1) {
  SkillPackage package;
  const std::string sha(64, 'c');
  // Runs n - 1 times, because SKILL.md is appended after the loop; n of 1 gives only SKILL.md.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::string number = std::to_string(i);
    // Pads to three digits: i = 7 gives "007" and i = 123 gives "123". At four digits min() makes
    // the pad zero, so 1000 stays "1000".
    number.insert(0, 3 - std::min<std::size_t>(3, number.size()), '0');
    package.files.push_back({"f-" + number + ".md", bytes, sha});
  }
  package.files.push_back({"SKILL.md", bytes, sha});
  package.total_bytes = bytes * n;
  package.digest = manifest_digest(package.files);
  return package;
}

// A case edits a fresh three-file manifest through change. An empty expected means validation must
// pass.
struct ManifestCase {
  std::string name;
  std::function<void(SkillPackage&)> change;
  std::optional<SkillError> expected;
};

// Where a case breaks two rules, the error it expects shows which rule is checked first.
TEST(SkillPackageManifest, RulesAreCheckedInOrder) {
  // Without recomputing the digest, an edited file list would stop at the digest-mismatch rule and
  // never reach the rule under test.
  const auto redigest = [](SkillPackage& p) { p.digest = manifest_digest(p.files); };
  const SkillError bad_manifest = invalid("the Skill package manifest is invalid");
  const SkillError bad_file = invalid("the Skill package manifest contains an invalid file");
  const SkillError unsorted = invalid("the Skill package manifest is not uniquely sorted");
  const SkillError mismatch = invalid("the Skill package manifest does not match its digest");
  const SkillError unsafe = invalid("the Skill package contains an unsafe path");
  // The limits are 256 files, and 67,108,864 bytes (64 MiB) for the total and for each file; each
  // passes at the limit and fails one over.
  const std::vector<ManifestCase> cases = {
      {"valid", [](SkillPackage&) {}, std::nullopt},
      {"no files", [](SkillPackage& p) { p.files.clear(); }, bad_manifest},
      {"256 files", [](SkillPackage& p) { p = manifest_of(256); }, std::nullopt},
      {"257 files", [](SkillPackage& p) { p = manifest_of(257); }, bad_manifest},
      {"total over 64 MiB", [](SkillPackage& p) { p.total_bytes = 67'108'865; }, bad_manifest},
      {"digest in capitals", [](SkillPackage& p) { p.digest[0] = 'A'; }, bad_manifest},
      {"digest short", [](SkillPackage& p) { p.digest.pop_back(); }, bad_manifest},
      {"a file of 64 MiB", [&](SkillPackage& p) { p = manifest_of(1, 67'108'864); }, std::nullopt},
      {"a file over 64 MiB",
       [&](SkillPackage& p) {
         // A single file one byte over 64 MiB would also push the total over and give
         // bad_manifest. Setting the total to 1 leaves the per-file limit to report bad_file,
         // which therefore comes before the total-versus-sizes check.
         p = manifest_of(1, 67'108'865);
         p.total_bytes = 1;
       },
       bad_file},
      {"file hash short", [](SkillPackage& p) { p.files[0].sha256.pop_back(); }, bad_file},
      {"unsafe path before its hash",
       [](SkillPackage& p) {
         // Both the path and the hash are bad, yet the unsafe-path error is reported, so paths are
         // checked before hashes.
         p.files[0].path = "../x.md";
         p.files[0].sha256 = "x";
       },
       unsafe},
      {"A.md before b.md",
       [&](SkillPackage& p) {
         // Byte order would put "SKILL.md" ('S' is 0x53) before "b.md" ('b' is 0x62). This list
         // still passes, so order is judged on lowered names: "a.md" < "b.md" < "skill.md".
         p.files = {{"A.md", 1, p.files[0].sha256},
                    {"b.md", 1, p.files[0].sha256},
                    {"SKILL.md", 1, p.files[0].sha256}};
         p.total_bytes = 3;
         redigest(p);
       },
       std::nullopt},
      {"b.md before A.md",
       [&](SkillPackage& p) {
         // Lowered, "b.md" comes after "a.md", so this list is out of order.
         p.files = {{"b.md", 1, p.files[0].sha256},
                    {"A.md", 1, p.files[0].sha256},
                    {"SKILL.md", 1, p.files[0].sha256}};
         p.total_bytes = 3;
         redigest(p);
       },
       unsorted},
      {"README.md and readme.md",
       [&](SkillPackage& p) {
         // These two names are in byte order but equal once lowered. Two lowered names that are
         // equal also fail as "not uniquely sorted".
         p.files = {{"README.md", 1, p.files[0].sha256},
                    {"readme.md", 1, p.files[0].sha256},
                    {"SKILL.md", 1, p.files[0].sha256}};
         p.total_bytes = 3;
         redigest(p);
       },
       unsorted},
      {"only skill.md",
       [&](SkillPackage& p) {
         // The digest is recomputed and the order is still right, so the only fault is that no
         // file is exactly "SKILL.md" at the top. That fault is reported with the mismatch
         // message.
         p.files.back().path = "skill.md";
         redigest(p);
       },
       mismatch},
      {"SKILL.md in a folder",
       [&](SkillPackage& p) {
         // "sub/skill.md" still sorts last once lowered, so the only fault is that SKILL.md is not
         // at the top.
         p.files.back().path = "sub/SKILL.md";
         redigest(p);
       },
       mismatch},
      {"total off by one", [](SkillPackage& p) { p.total_bytes += 1; }, mismatch},
      {"digest of other files", [](SkillPackage& p) { p.digest = std::string(64, '0'); }, mismatch},
  };
  // Each case starts from manifest_of(3): f-000.md, f-001.md and SKILL.md, one byte each, total 3.
  for (const auto& c : cases) {
    SkillPackage package = manifest_of(3);
    c.change(package);
    auto result = validate_skill_package(package);
    if (c.expected) {
      EXPECT_EQ(error_of(result), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    }
  }
}

TEST(SkillPackagePaths, OnlyPlainRelativeNamesAreSafe) {
  // A 512-byte name passes and 513 fails. Only a single letter before a colon at the start is
  // refused ("a:b/c", while "ab:c" passes). Segments of "." or ".." are refused, except that
  // "a/./b" passes. Empty segments and a trailing slash pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {std::string(513, 'a'), false},
      {std::string(512, 'a'), true},
      {"a\\b", false},
      {"/a", false},
      {"//server/share/a", false},
      {"C:a", false},
      {"c:/a", false},
      {"a:b/c", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
      {"./a", false},
      {".", false},
      {std::string("a\0b", 3), false},
      {"a/b", true},
      {"a//b", true},
      {"a/./b", true},
      {"a/", true},
      {"ab:c", true},
      {"..a/b..", true},
      {"é/ü.md", true},
  };
  for (const auto& [path, safe] : cases) {
    auto result = check_package_path(path);
    EXPECT_EQ(result.has_value(), safe) << path;
    // When a path expected to be unsafe is accepted, the has_value check has already failed, so
    // the message is compared only for paths that were refused.
    if (!safe && !result) {
      EXPECT_EQ(result.error(), invalid("the Skill package contains an unsafe path")) << path;
    }
  }
}

TEST(SkillPackagePaths, TextFilesAreKnownByTheirExtension) {
  // The last extension decides, in any case ("Run.PY", "a.tar.yaml"). A name that is only an
  // extension (".md", "x/.hidden") or that ends in a bare dot is not text. An extension on a
  // folder ("a.md/b") does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SKILL.md", true},   {"x/Run.PY", true}, {"a.tar.yaml", true}, {"a.JSON", true},
      {"b.mjs", true},      {"c.tsx", true},    {".md", false},       {"notes.", false},
      {"Makefile", false},  {"a.md/b", false},  {"image.png", false}, {"a.markdown", false},
      {"x/.hidden", false}, {"..md", true},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(is_text_skill_file(path), text) << path;
}

TEST(SkillPackageFiles, ContentMustMatchSizeAndHash) {
  const SkillPackageFile line{"a.md", 5, sha256_hex("hello").value()};
  EXPECT_TRUE(verify_file_bytes(line, "hello"));
  const SkillError failed = invalid("a Skill package file failed size or SHA-256 verification");
  // "hellp" has the right size but the wrong hash. "hello!" and "" have the wrong size. All three
  // give the same error.
  EXPECT_EQ(error_of(verify_file_bytes(line, "hellp")), failed);
  EXPECT_EQ(error_of(verify_file_bytes(line, "hello!")), failed);
  EXPECT_EQ(error_of(verify_file_bytes(line, "")), failed);
}

struct FolderCase {
  std::string name;
  std::function<void(const fs::path& folder)> damage;
  std::optional<SkillError> expected;
};

// Each case gets a fresh folder written from sample_skill_files("demo", 2), which has SKILL.md and
// notes/note-0.md. Empty sub-folders pass because only files are compared with the manifest. A
// missing file, an extra file and a renamed file all give the same "undeclared files" error.
TEST(SkillPackageFolder, HoldsExactlyTheDeclaredFilesWithTheirBytes) {
  const std::vector<FolderCase> cases = {
      {"untouched", [](const fs::path&) {}, std::nullopt},
      {"an empty sub-folder", [](const fs::path& f) { fs::create_directories(f / "empty/deeper"); },
       std::nullopt},
      {"an extra file", [](const fs::path& f) { testing::write_file(f / "extra.txt", "x"); },
       invalid("the installed Skill package contains undeclared files")},
      {"a name differing in case",
       [](const fs::path& f) { fs::rename(f / "notes/note-0.md", f / "notes/Note-0.md"); },
       invalid("the installed Skill package contains undeclared files")},
      {"a declared file missing", [](const fs::path& f) { fs::remove(f / "notes/note-0.md"); },
       invalid("the installed Skill package contains undeclared files")},
      {"a link inside pointing inside",
       [](const fs::path& f) { fs::create_symlink("../SKILL.md", f / "notes/alias.md"); },
       invalid("the installed Skill package contains a symlink")},
      {"a declared file replaced by a link",
       [](const fs::path& f) {
         // The moved file keeps its bytes, so the link is the only thing the check can object to.
         fs::rename(f / "notes/note-0.md", f / "../outside.md");
         fs::create_symlink(f / "../outside.md", f / "notes/note-0.md");
       },
       invalid("the installed Skill package contains a symlink")},
      {"a folder replaced by a link",
       [](const fs::path& f) {
         fs::rename(f / "notes", f / "../notes-elsewhere");
         fs::create_directory_symlink(f / "../notes-elsewhere", f / "notes");
       },
       invalid("the installed Skill package contains a symlink")},
      {"a changed byte",
       [](const fs::path& f) {
         std::string content = testing::read_file(f / "SKILL.md");
         // Flips the lowest bit of the fourth byte: the size stays the same and the hash changes.
         content[3] ^= 1;
         testing::write_file(f / "SKILL.md", content);
       },
       invalid("a Skill package file failed size or SHA-256 verification")},
      {"a changed size",
       [](const fs::path& f) {
         testing::write_file(f / "SKILL.md", testing::read_file(f / "SKILL.md") + "\n");
       },
       invalid("a Skill package file failed size or SHA-256 verification")},
      {"a declared file replaced by a FIFO",
       [](const fs::path& f) {
         // A FIFO standing in for a declared file is refused as unsafe, rather than reported as a
         // content or name mismatch.
         fs::remove(f / "SKILL.md");
         ASSERT_EQ(::mkfifo((f / "SKILL.md").c_str(), 0600), 0);
       },
       invalid("a declared Skill package file is unsafe")},
      {"a declared file replaced by a folder",
       [](const fs::path& f) {
         // A folder in place of SKILL.md leaves the file name missing and adds inner/x, so it is
         // reported as undeclared files.
         fs::remove(f / "SKILL.md");
         fs::create_directories(f / "SKILL.md/inner");
         testing::write_file(f / "SKILL.md/inner/x", "x");
       },
       invalid("the installed Skill package contains undeclared files")},
      {"the folder missing", [](const fs::path& f) { fs::remove_all(f); },
       invalid("the verified Skill package directory is missing")},
      {"the folder a link",
       [](const fs::path& f) {
         // The package's own path becomes a link to a real, intact folder, and that alone is
         // refused.
         fs::rename(f, f.string() + "-real");
         fs::create_directory_symlink(f.string() + "-real", f);
       },
       invalid("the verified Skill package path is unsafe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "package";
    const SkillPackage package = write_package_folder(folder, sample_skill_files("demo", 2));
    // Confirms the written manifest is valid, so a failure below can only come from the damage
    // done on disk.
    ASSERT_TRUE(validate_skill_package(package));
    c.damage(folder);
    auto result = verify_package_dir(folder, package.files);
    if (c.expected) {
      EXPECT_EQ(error_of(result), *c.expected);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
  }
}

TEST(SkillPackageFolder, StopsCollectingAtTheFileAfterTheLimit) {
  TempDir dir;
  // 300 empty files, well past the 256-file limit.
  for (int i = 0; i < 300; ++i) testing::write_file(dir / ("f" + std::to_string(i)), "");
  std::vector<std::string> paths;
  EXPECT_EQ(error_of(collect_package_files(dir.path(), dir.path(), paths)),
            invalid("the installed Skill package contains too many files"));
  // Collection stops at the first file past the limit, so 257 paths are gathered, not 300.
  EXPECT_EQ(paths.size(), 257u);
}

TEST(SkillPackageFolder, CollectedPathsAreSlashJoinedAndShownAsUnicode) {
  TempDir dir;
  testing::write_file(dir / "a/b/c.md", "");
  // The 0xff byte is not valid UTF-8.
  testing::write_file(dir / std::string("bad\xff.md"), "");
  std::vector<std::string> paths;
  ASSERT_TRUE(collect_package_files(dir.path(), dir.path(), paths));
  // Directory order is not fixed, so the paths are sorted before they are compared.
  std::sort(paths.begin(), paths.end());
  // The invalid byte comes back as EF BF BD, the UTF-8 encoding of U+FFFD, and nested folders are
  // joined with '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c.md", "bad\xEF\xBF\xBD.md"}));
}

}  // namespace
}  // namespace brim
