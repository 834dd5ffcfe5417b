// Installing Skills from the fake's catalog and bundles: the happy path, reinstalls, refusals
// before anything is written, every ZIP attack (each leaving the library as it was), bundle size
// faults, what an install leaves after a damaged package or index, the index's size limit, and
// the leftovers of cut-off operations that an install or removal sweeps.
#include "skill_library/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "install_fixture.h"
#include "print_skill_error.h"
#include "skill_library/catalog_validation.h"
#include "skill_library/installed_skills.h"
#include "skill_library/leftovers.h"
#include "skill_library/package_verify.h"
#include "skill_library/staging_lock.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"
#include "support/fake_service_zip.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::PackageFileSpec;
using testing::ZipEntrySpec;

using testing::InstallTest;
using testing::key_of;
using testing::tree;

// The whole install path is checked here: the catalog lookup, one bundle download, verification,
// the move into the package folder named by the digest, and the index entry.
TEST_F(InstallTest, InstallsTheVerifiedPackageAndRecordsIt) {
  // The count 3 gives SKILL.md plus notes/note-0.md to notes/note-2.md, which is the exact tree
  // expected below.
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha", 3));
  publish(skill);
  auto installed = install_skill(library, key_of("alpha"));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->skill_key, key_of("alpha"));
  EXPECT_EQ(installed->repository, kOfficialSkillRepository);
  EXPECT_EQ(installed->source_commit, testing::kSampleSourceCommit);
  EXPECT_EQ(installed->skill, skill);
  // The only thing checked about the install time is its length: 24 characters.
  EXPECT_EQ(installed->installed_at.size(), 24u);

  const fs::path package = package_dir(root(), skill.package.digest);
  EXPECT_TRUE(verify_package_dir(package, skill.package.files));
  EXPECT_EQ(tree(package), (std::set<std::string>{"SKILL.md", "notes/", "notes/note-0.md",
                                                  "notes/note-1.md", "notes/note-2.md"}));
  // Staging is empty once the install has returned, so the staged copy was moved into place and
  // nothing was left behind.
  EXPECT_TRUE(tree(staging_dir(root())).empty());
  EXPECT_EQ(list_installed_skills(library), std::vector<InstalledSkill>{*installed});
  // The request path is the bundle URL with the fake's base URL stripped off. Exactly one request
  // shows that the bundle was downloaded once.
  EXPECT_EQ(fake.requests_to(skill.package.bundle->url.substr(fake.base_url().size())).size(), 1u);
}

TEST_F(InstallTest, ReinstallKeepsOneEntryAtTheEndAndDropsAnUnusedOldPackage) {
  const CatalogSkill v1 =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha"));
  publish(v1);
  publish(testing::published_skill(fake, "beta", testing::sample_skill_files("beta")));
  ASSERT_TRUE(install_skill(library, key_of("alpha")));
  // Installing alpha and then beta puts them in the index in that order before alpha is
  // reinstalled.
  ASSERT_TRUE(install_skill(library, key_of("beta")));

  // The same version again: the package is verified and kept, the staging folder dropped.
  const fs::path old_package = package_dir(root(), v1.package.digest);
  // A reinstall of the same digest moves alpha's entry behind beta instead of adding a second
  // entry, hence the order beta, alpha.
  auto again = install_skill(library, key_of("alpha"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(installed_keys(), (std::vector<std::string>{key_of("beta"), key_of("alpha")}));
  EXPECT_TRUE(verify_package_dir(old_package, v1.package.files));
  EXPECT_TRUE(tree(staging_dir(root())).empty());

  // A new version with other content: a new package folder, the old one gone.
  auto files = testing::sample_skill_files("alpha", 2, 80);
  // Two notes of 80 bytes give different content and so a new digest, which means a new package
  // folder.
  CatalogSkill v2 = testing::published_skill(fake, "alpha", files);
  // The version is set after published_skill builds the package, so it changes the catalog entry
  // but not the digest.
  v2.version = "1.1.0";
  publish(v2);
  auto newer = install_skill(library, key_of("alpha"));
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_EQ(newer->skill.version, "1.1.0");
  EXPECT_EQ(installed_keys(), (std::vector<std::string>{key_of("beta"), key_of("alpha")}));
  EXPECT_TRUE(verify_package_dir(package_dir(root(), v2.package.digest), v2.package.files));
  // The old package had no other index entry, so it is deleted once alpha points at the new
  // digest.
  EXPECT_FALSE(fs::exists(old_package));
}

TEST_F(InstallTest, ASharedOldPackageStaysForItsOtherUser) {
  // Two Skills whose packages have one digest share one folder.
  auto shared_files = testing::sample_skill_files("shared");
  publish(testing::published_skill(fake, "one", shared_files));
  publish(testing::published_skill(fake, "two", shared_files));
  ASSERT_TRUE(install_skill(library, key_of("one")));
  ASSERT_TRUE(install_skill(library, key_of("two")));
  // skills[0] is still "one" at this point. Republishing "one" erases it and appends it again, so
  // the shared digest has to be read before that happens.
  const std::string shared_digest = skills[0].package.digest;

  publish(testing::published_skill(fake, "one", testing::sample_skill_files("one")));
  ASSERT_TRUE(install_skill(library, key_of("one")));
  // "two" still uses the shared digest, so its folder survives even though "one" has moved to a
  // new package.
  EXPECT_TRUE(fs::exists(package_dir(root(), shared_digest)));
}

TEST_F(InstallTest, RefusalsBeforeTheDownloadCreateNothing) {
  CatalogSkill soon = testing::published_skill(fake, "soon", testing::sample_skill_files("soon"));
  // A coming-soon Skill is listed in the catalog but cannot be installed.
  soon.status = "coming-soon";
  publish(soon);
  publish(testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha")));
  struct Row {
    std::string key;
    SkillError expected;
  };
  // The keys are: the id with a capital letter, a bare id with no repository, another repository,
  // and the coming-soon Skill. The first three give the same not-found error.
  const std::vector<Row> rows = {
      {"mardelix/brimvellion-skills:Alpha",
       {"skill_not_found", "the requested Skill is not in the official catalog"}},
      {"alpha", {"skill_not_found", "the requested Skill is not in the official catalog"}},
      {"other/repo:alpha",
       {"skill_not_found", "the requested Skill is not in the official catalog"}},
      {key_of("soon"),
       {"skill_not_available", "the requested Skill is not available for installation"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(install_skill(library, row.key), std::unexpected(row.expected)) << row.key;
  }
  // A refused install never creates the library root.
  EXPECT_FALSE(fs::exists(root()));
  // skills[0] is "soon". No request for its bundle shows that the availability check refused it
  // before any download.
  EXPECT_TRUE(
      fake.requests_to("/skills/sha256/" + skills[0].package.bundle->sha256 + ".zip").empty());

  // The scripted 503 answers the next catalog fetch, so the alpha install fails at the catalog and
  // still creates nothing.
  fake.script("GET", "/skills/catalog.json", {FakeAnswer::error(503, "busy", "later")});
  EXPECT_EQ(
      install_skill(library, key_of("alpha")),
      std::unexpected(SkillError{"skill_catalog_unavailable", "skill catalog returned HTTP 503"}));
  EXPECT_FALSE(fs::exists(root()));
}

// A Skill "attack" whose manifest is that of `files` and whose bundle is `entries`.
struct Attack {
  std::string name;
  // When entries is empty, the attack serves a body that is not a ZIP archive (see the archive
  // choice in the attack test).
  std::vector<ZipEntrySpec> entries;
  std::string expected;  // the message; the code is skill_package_invalid
};

// Most attacks copy the well-formed entries and change only the last one, which is SKILL.md in
// manifest order, so each case breaks exactly one rule.
std::vector<Attack> attack_table(const std::vector<PackageFileSpec>& files) {
  // files (manifest order): notes/note-0.md, SKILL.md
  const auto good = testing::zip_entries(files);
  // Each call copies good, so no attack sees another attack's change.
  auto with_last = [&](auto change) {
    auto entries = good;
    change(entries.back());
    return entries;
  };
  const std::string unsafe = "the Skill package contains an unsafe path";
  const std::string unsupported =
      "the Skill package bundle contains an unsupported or duplicate entry";
  // files[1] is SKILL.md. Flipping bit 0x20 of its fourth byte keeps the length but changes the
  // content, and so the SHA-256. This needs at least two files and content of four or more bytes.
  std::string same_size = files[1].content;
  same_size[3] ^= 0x20;
  // In the NUL case the length 10 keeps both the NUL and the "x" after it in the name, which a C
  // string literal alone would cut off.
  return {
      {"path escaping", with_last([](ZipEntrySpec& e) { e.name = "notes/../../SKILL.md"; }),
       unsafe},
      {"absolute", with_last([](ZipEntrySpec& e) { e.name = "/SKILL.md"; }), unsafe},
      {"backslash", with_last([](ZipEntrySpec& e) { e.name = "notes\\SKILL.md"; }), unsafe},
      {"NUL in the name",
       with_last([](ZipEntrySpec& e) { e.name = std::string("SKILL.md\0x", 10); }), unsafe},
      {"deflated entry", with_last([](ZipEntrySpec& e) { e.method = 8; }),
       "the Skill package bundle contains an unreadable entry"},
      {"symlink entry",
       with_last([](ZipEntrySpec& e) { e.external_attributes = testing::kZipSymlinkAttributes; }),
       unsupported},
      {"directory entry", with_last([](ZipEntrySpec& e) {
         // A directory entry has a name ending in "/", no data and directory attributes, and is
         // refused even though notes/ is a real folder of the package.
         e.name = "notes/";
         e.data.clear();
         e.external_attributes = testing::kZipDirectoryAttributes;
       }),
       unsupported},
      {"MS-DOS folder attribute", with_last([](ZipEntrySpec& e) {
         // With an MS-DOS host, attribute 0x10 alone is the folder bit and is refused. 0x11 in the
         // next test passes.
         e.host_system = testing::kZipHostMsDos;
         e.external_attributes = 0x10;
       }),
       unsupported},
      {"duplicate name in another case",
       {good[1], with_last([](ZipEntrySpec& e) { e.name = "skill.md"; }).back()},
       unsupported},
      {"undeclared file", with_last([](ZipEntrySpec& e) { e.name = "notes/other.md"; }),
       "the Skill package bundle contains an undeclared file"},
      {"wrong size", with_last([](ZipEntrySpec& e) { e.data += "x"; }),
       "the Skill package bundle entry has the wrong declared size"},
      {"Unicode-path field names a safe file", with_last([](ZipEntrySpec& e) {
         // The Unicode-path field names a safe file, but the raw name still escapes the package,
         // and the install is refused as unsafe.
         e.name = "../SKILL.md";
         e.unicode_path = "SKILL.md";
       }),
       unsafe},
      {"non-UTF-8 name under the UTF-8 flag", with_last([](ZipEntrySpec& e) {
         // Byte 0xff can never occur in UTF-8. When the flag claims UTF-8, the whole archive is
         // rejected. The case without the flag below is rejected as a non-UTF-8 path instead.
         e.name = "SKILL\xff.md";
         e.flags = testing::kZipUtf8Flag;
       }),
       "the Skill package bundle is not a valid ZIP archive"},
      {"non-UTF-8 name without the flag",
       with_last([](ZipEntrySpec& e) { e.name = "SKILL\xff.md"; }),
       "the Skill package bundle contains a non-UTF-8 path"},
      {"same size, other content, matching CRC",
       with_last([&](ZipEntrySpec& e) { e.data = same_size; }),
       "a Skill package file failed size or SHA-256 verification"},
      {"same size, other content, stale CRC", with_last([&](ZipEntrySpec& e) {
         // The CRC is computed over the original data before the swap. It no longer matches the
         // new bytes, so reading the entry fails before any SHA-256 check. The case above instead
         // reaches the SHA-256 check.
         e.crc = testing::zip_crc32(e.data);
         e.data = same_size;
       }),
       "the Skill package bundle entry could not be read"},
      {"one entry too many",
       [&] {
         // A copy of the first entry renamed extra.md makes one more entry than the manifest
         // declares, and the entry count check catches it.
         auto entries = good;
         entries.push_back(good[0]);
         entries.back().name = "extra.md";
         return entries;
       }(),
       "the Skill package bundle has an unexpected entry count"},
      {"not a ZIP at all", {}, "the Skill package bundle is not a valid ZIP archive"},
  };
}

TEST_F(InstallTest, EveryZipAttackIsRefusedAndLeavesTheLibraryAsItWas) {
  publish(testing::published_skill(fake, "keeper", testing::sample_skill_files("keeper")));
  ASSERT_TRUE(install_skill(library, key_of("keeper")));
  // The index bytes and the package tree are captured after keeper installs. Every attack must
  // leave both exactly as they were.
  const std::string index_before = testing::read_file(root() / "installed.json");
  const std::set<std::string> packages_before = tree(packages_dir(root()));

  auto files = testing::sample_skill_files("attack");
  testing::package_manifest(files);
  for (const Attack& attack : attack_table(files)) {
    // An empty attack serves a body that starts with the four-byte ZIP local header signature and
    // then turns into plain text.
    const std::string archive = attack.entries.empty() ? std::string("PK\x03\x04 not really")
                                                       : testing::write_zip(attack.entries);
    // Publishing under the same id replaces the previous attack's catalog entry, so each iteration
    // installs only the current bundle.
    publish(testing::served_skill(fake, "attack", files, archive));
    EXPECT_EQ(install_skill(library, key_of("attack")),
              std::unexpected(SkillError{"skill_package_invalid", attack.expected}))
        << attack.name;
    // A refused bundle must not leave a staging folder behind either.
    EXPECT_TRUE(tree(staging_dir(root())).empty()) << attack.name;
    EXPECT_EQ(tree(packages_dir(root())), packages_before) << attack.name;
    EXPECT_EQ(testing::read_file(root() / "installed.json"), index_before) << attack.name;
  }

  // The well-formed bundle of the same manifest installs.
  publish(testing::served_skill(fake, "attack", files, testing::stored_zip(files)));
  EXPECT_TRUE(install_skill(library, key_of("attack")));
}

TEST_F(InstallTest, MsDosReadOnlyAndAttributeFreeEntriesPass) {
  auto files = testing::sample_skill_files("dos");
  testing::package_manifest(files);
  auto entries = testing::zip_entries(files);
  entries[0].host_system = testing::kZipHostMsDos;
  entries[0].external_attributes = 0x11;  // read-only wins over the folder bit
  // An entry with no attribute bits at all is accepted as an ordinary file.
  entries[1].external_attributes = 0;
  publish(testing::served_skill(fake, "dos", files, testing::write_zip(entries)));
  auto installed = install_skill(library, key_of("dos"));
  EXPECT_TRUE(installed) << installed.error().message;
}

TEST_F(InstallTest, BundleSizeFaultsAreToldByTheDownloadOrTheBundleCheck) {
  auto files = testing::sample_skill_files("sized");
  testing::package_manifest(files);
  const std::string archive = testing::stored_zip(files);
  CatalogSkill skill = testing::served_skill(fake, "sized", files, archive);
  publish(skill);
  const std::string path = skill.package.bundle->url.substr(fake.base_url().size());
  const SkillError exceeded{"skill_package_invalid",
                            "Skill package bundle exceeded its declared size"};

  // The fake consumes the four scripted answers in order, one per install in the loop below,
  // matching the order of expected.
  FakeAnswer short_body;
  // One byte short: the download finishes, and the bundle check then fails on size or SHA-256.
  short_body.body = archive.substr(0, archive.size() - 1);
  FakeAnswer long_declared;
  // One byte longer than the declared size, and the download itself reports that the size was
  // exceeded.
  long_declared.body = archive + "x";
  long_declared.body_mode = FakeAnswer::BodyMode::kStall;
  FakeAnswer long_unannounced = long_declared;
  // The chunked body announces no length. Because the fault comes only after archive.size() + 1
  // bytes, the byte past the declared size arrives first, so the size limit ends the read, not the
  // fault.
  long_unannounced.chunked = true;
  long_unannounced.sent_before_fault = archive.size() + 1;
  FakeAnswer missing = FakeAnswer::error(404, "not_found", "gone");
  fake.script("GET", path, {short_body, long_declared, long_unannounced, missing});

  const std::vector<SkillError> expected = {
      {"skill_package_invalid", "the Skill package bundle failed size or SHA-256 verification"},
      exceeded,
      exceeded,
      {"skill_package_unavailable", "Skill package bundle returned HTTP 404"},
  };
  for (const SkillError& error : expected) {
    EXPECT_EQ(install_skill(library, key_of("sized")), std::unexpected(error));
    EXPECT_TRUE(tree(staging_dir(root())).empty()) << error.message;
  }
  // None of the four attempts left a package, and the index was never created.
  EXPECT_TRUE(tree(packages_dir(root())).empty());
  EXPECT_FALSE(fs::exists(root() / "installed.json"));
}

TEST_F(InstallTest, ATricklingBundleEndsAtItsDeadline) {
  // A single 4096-byte note makes the archive larger than 4096 bytes. At 16 bytes every 50 ms, or
  // 320 bytes a second, sending it would take more than 12 seconds.
  auto files = testing::sample_skill_files("slow", 1, 4096);
  testing::package_manifest(files);
  const std::string archive = testing::stored_zip(files);
  CatalogSkill skill = testing::served_skill(fake, "slow", files, archive);
  publish(skill);
  FakeAnswer trickle;
  trickle.body = archive;
  trickle.content_type = "application/zip";
  trickle.body_mode = FakeAnswer::BodyMode::kTrickle;
  trickle.trickle_bytes = 16;
  trickle.trickle_interval = 50ms;
  fake.script("GET", skill.package.bundle->url.substr(fake.base_url().size()), {trickle});

  SkillLibraryConfig config = testing::fake_skill_config(fake, 5s);
  // With the per-MiB allowance at zero, the bundle deadline is a flat 600 ms whatever the size.
  config.timeouts.bundle_deadline = 600ms;
  config.timeouts.bundle_deadline_per_mib = 0ms;
  // hurried shares the fixture library's root, so the staging and package checks below look at the
  // same folders.
  SkillLibrary hurried(root(), config);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install_skill(hurried, key_of("slow")),
            std::unexpected(
                SkillError{"skill_package_unavailable", "Skill package bundle could not be read"}));
  // Ending well under the 5 s passed to fake_skill_config shows that the 600 ms bundle deadline
  // stopped the read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(tree(staging_dir(root())).empty());
  EXPECT_TRUE(tree(packages_dir(root())).empty());
}

// The Skill has an index entry here, so a damaged package is refused rather than overwritten.
// Compare the partial-folder test, where there is no entry.
TEST_F(InstallTest, ADamagedPackageFolderIsNeverReplaced) {
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha"));
  publish(skill);
  ASSERT_TRUE(install_skill(library, key_of("alpha")));
  const fs::path changed = package_dir(root(), skill.package.digest) / "SKILL.md";
  std::string content = testing::read_file(changed);
  // Changing only the first byte keeps the size, so only the SHA-256 check can catch it.
  content[0] = '!';
  testing::write_file(changed, content);

  EXPECT_EQ(
      install_skill(library, key_of("alpha")),
      std::unexpected(SkillError{"skill_package_invalid",
                                 "a Skill package file failed size or SHA-256 verification"}));
  // The file still holds the damaged content, so the failed install rewrote nothing.
  EXPECT_EQ(testing::read_file(changed), content);
  EXPECT_TRUE(tree(staging_dir(root())).empty());

  // An empty folder in its place is not replaced either.
  fs::remove_all(package_dir(root(), skill.package.digest));
  // An empty folder now sits under the digest's name, with alpha's entry still in the index.
  fs::create_directory(package_dir(root(), skill.package.digest));
  EXPECT_EQ(install_skill(library, key_of("alpha")).error().code, "skill_package_invalid");
  EXPECT_TRUE(fs::is_empty(package_dir(root(), skill.package.digest)));
}

TEST_F(InstallTest, ADamagedIndexFailsAfterActivationAndALaterInstallReusesThePackage) {
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha"));
  publish(skill);
  // The unparseable index is written before anything is installed.
  testing::write_file(root() / "installed.json", "{");
  auto failed = install_skill(library, key_of("alpha"));
  // This failure comes after activation: the package is in place and verified, but the index is
  // left untouched.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "skill_library_unavailable");
  const fs::path package = package_dir(root(), skill.package.digest);
  EXPECT_TRUE(verify_package_dir(package, skill.package.files));
  EXPECT_EQ(testing::read_file(root() / "installed.json"), "{");

  fs::remove(root() / "installed.json");
  // With the damaged index gone, the install reuses the package that is already in place and
  // writes the only entry.
  ASSERT_TRUE(install_skill(library, key_of("alpha")));
  EXPECT_EQ(installed_keys(), std::vector<std::string>{key_of("alpha")});
  EXPECT_TRUE(tree(staging_dir(root())).empty());
}

TEST_F(InstallTest, TwoInstallsOfOneSkillAtOnceBothSucceedWithOneEntry) {
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha", 4, 4096));
  publish(skill);
  SkillResult<InstalledSkill> results[2];
  {
    // Each jthread joins when it leaves the block, so both results are complete before they are
    // checked.
    std::jthread first([&] { results[0] = install_skill(library, key_of("alpha")); });
    std::jthread second([&] { results[1] = install_skill(library, key_of("alpha")); });
  }
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().message;
  // Two installs at once still produce a single entry and one package folder.
  EXPECT_EQ(installed_keys(), std::vector<std::string>{key_of("alpha")});
  EXPECT_TRUE(verify_package_dir(package_dir(root(), skill.package.digest), skill.package.files));
  EXPECT_TRUE(tree(staging_dir(root())).empty());
}

// The folder has no index entry, so unlike a damaged package with an entry, it is replaced.
TEST_F(InstallTest, APartialPackageFolderWithoutAnEntryIsReplacedByTheNextInstall) {
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha", 3));
  publish(skill);
  // What a removal cut off while deleting in place used to leave: some files, and no entry.
  const fs::path package = package_dir(root(), skill.package.digest);
  // A single stray file with the wrong content stands for a package folder that no entry claims.
  testing::write_file(package / "notes/note-1.md", "left over");
  auto installed = install_skill(library, key_of("alpha"));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(verify_package_dir(package, skill.package.files));
  EXPECT_TRUE(tree(staging_dir(root())).empty());

  // An empty folder the same.
  ASSERT_TRUE(remove_installed_skill(library, key_of("alpha")));
  // After the removal there is no entry, and an empty folder takes the package's name.
  fs::create_directories(package);
  ASSERT_TRUE(install_skill(library, key_of("alpha")));
  EXPECT_TRUE(verify_package_dir(package, skill.package.files));
}

TEST_F(InstallTest, ARemovalKilledWhileDeletingLeavesAStoreThatInstallsAgain) {
  const CatalogSkill skill =
      testing::published_skill(fake, "many", testing::sample_skill_files("many", 120, 512));
  publish(skill);
  ASSERT_TRUE(install_skill(library, key_of("many")));
  const fs::path package = package_dir(root(), skill.package.digest);

  // The removal runs in a child that is killed halfway through deleting the package.
  SkillLibraryConfig config = testing::fake_skill_config(fake, 2s);
  // before_delete receives the folder that the package was moved aside to, before that folder is
  // deleted.
  config.before_delete = [&](const fs::path& aside) {
    // The package is whole or absent at every moment: here it is gone from its place.
    if (fs::exists(package)) std::_Exit(3);
    int deleted = 0;
    // Every second regular file under notes is removed (60 of the 120), and then the child kills
    // itself partway through the deletion.
    for (const auto& entry : fs::recursive_directory_iterator(aside / "notes")) {
      if (entry.is_regular_file() && ++deleted % 2 == 0) fs::remove(entry.path());
    }
    ::raise(SIGKILL);
  };
  const testing::ForkedOutcome child = testing::run_forked([&] {
    SkillLibrary killed(root(), config);
    auto removed = remove_installed_skill(killed, key_of("many"));
    // This line runs only if the hook never fired. Flushing makes the line show up in child.out
    // for the failure message.
    std::printf("removal ended: %s\n", removed ? "ok" : removed.error().message.c_str());
    std::fflush(stdout);
  });
  ASSERT_TRUE(child.ended);
  ASSERT_TRUE(WIFSIGNALED(child.wait_status)) << child.out << child.err;
  EXPECT_EQ(WTERMSIG(child.wait_status), SIGKILL);
  // The entry is already gone and the package is absent from its place, so the kill left only the
  // aside folder.
  EXPECT_FALSE(fs::exists(package));
  EXPECT_TRUE(installed_keys().empty());
  const auto left = tree(staging_dir(root()));
  ASSERT_FALSE(left.empty());
  // The set's first entry is the top of the aside folder, which staging names with the "remove-"
  // prefix.
  EXPECT_TRUE(left.begin()->starts_with("remove-")) << *left.begin();

  // The next install sweeps the "remove-" leftover and installs a complete package again.
  auto again = install_skill(library, key_of("many"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(verify_package_dir(package, skill.package.files));
  EXPECT_TRUE(tree(staging_dir(root())).empty());
}

TEST_F(InstallTest, AnIndexThatWouldPassItsLimitRefusesTheInstallAndListAndRemoveStillWork) {
  // Four entries of about 1,000,000 bytes each fill the index near its 4,194,304.
  std::vector<InstalledSkill> entries;
  for (const char* id : {"big-0", "big-1", "big-2", "big-3"}) {
    CatalogSkill skill = testing::published_skill(fake, id, testing::sample_skill_files(id));
    // A 1,000,000-byte summary per entry puts four entries at about 4,000,000 bytes, under
    // 4,194,304. Adding the 300,000-byte summary below brings the total to about 4,300,000, over
    // the limit.
    skill.summary.en = std::string(1'000'000, 's');
    entries.push_back(testing::installed_entry(skill));
  }
  // The index is written directly, without installing any packages, so the packages folder starts
  // out empty.
  ASSERT_TRUE(write_installed_index(root(), InstalledIndex{1, entries}));
  const std::string index_before = testing::read_file(root() / "installed.json");
  ASSERT_LT(index_before.size(), kMaxInstalledIndexBytes);

  CatalogSkill more = testing::published_skill(fake, "more", testing::sample_skill_files("more"));
  more.summary.en = std::string(300'000, 'm');
  publish(more);
  EXPECT_EQ(install_skill(library, key_of("more")),
            std::unexpected(SkillError{"skill_install_failed",
                                       "installing this Skill would make the installed Skill "
                                       "metadata larger than 4194304 bytes"}));
  EXPECT_EQ(testing::read_file(root() / "installed.json"), index_before);
  // The refusal comes before any package is activated, so the packages folder stays empty.
  EXPECT_TRUE(tree(packages_dir(root())).empty());
  EXPECT_TRUE(tree(staging_dir(root())).empty());

  auto listed = list_installed_skills(library);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 4u);
  auto removed = remove_installed_skill(library, key_of("big-0"));
  ASSERT_TRUE(removed) << removed.error().message;
  // The removal returns the three remaining entries. About 3,300,000 bytes then fits under the
  // limit.
  EXPECT_EQ(removed->size(), 3u);
  // With room again, the install goes through.
  ASSERT_TRUE(install_skill(library, key_of("more")));
}

// The staging folder an earlier version of this process would have named for its install.
std::string earlier_staging_name_of_this_process(std::string_view uuid) {
  // The name uses this live process's pid and real start time, so its owner counts as running and
  // the folder must be kept. value() makes the test throw if the start time cannot be read.
  return "install-" + std::to_string(::getpid()) + "-" +
         std::to_string(process_start_time(::getpid()).value()) + "-" + std::string(uuid);
}

// Leftovers of every kind in the library, and what running installs own.
struct Leftovers {
  // Created by the constructor, and each must be gone after the next install or removal.
  std::vector<fs::path> swept;
  // Files that must survive the sweep because a running install owns them.
  std::vector<fs::path> kept;
  // A running install with its folder, and one that has locked its lock file but not made its
  // folder yet.
  std::optional<StagingLock> running;
  std::optional<StagingLock> starting;

  explicit Leftovers(const fs::path& root) {
    const fs::path staging = staging_dir(root);
    const std::string uuid = "0a1b2c3d-0000-4000-8000-000000000000";
    const std::string dead = "0a1b2c3d-0000-4000-8000-00000000dead";
    // Besides the staging leftovers, the list holds a .tmp file in the root and a package folder
    // with a 64-character name that no index entry uses.
    swept = {
        staging / ("install-4194305-1-" + uuid),  // an earlier version's, of a dead process
        staging / ("install-" + uuid),            // without a lock file
        staging / ("install-" + dead),            // its lock file is held by nobody
        staging / ("install-" + dead + ".lock"),
        staging / "install-0a1b2c3d-0000-4000-8000-0000000a1one.lock",  // alone, held by nobody
        staging / ("remove-" + uuid),
        root / ".tmp0a1b2c",
        packages_dir(root) / std::string(64, 'c'),
    };
    // Names starting with .tmp or ending in .lock are created as empty files. The rest become
    // folders holding a SKILL.md.
    for (const fs::path& path : swept) {
      const std::string name = path.filename().string();
      if (name.starts_with(".tmp") || name.ends_with(".lock")) {
        testing::write_file(path, "");
      } else {
        testing::write_file(path / "SKILL.md", "left over");
      }
    }
    // running gets a folder, filled by the write below. starting holds only its lock file.
    running = StagingLock::create(staging);
    starting = StagingLock::create(staging);
    // kept[0] and kept[3] are files inside staging folders. kept[1] and kept[2] are lock files at
    // the top of staging.
    kept = {running->folder() / "SKILL.md", running->lock_file(), starting->lock_file(),
            staging / earlier_staging_name_of_this_process(uuid) / "SKILL.md"};
    testing::write_file(kept[0], "being staged");
    testing::write_file(kept[3], "being staged by an earlier version");
  }

  // What the staging folder holds while the running installs stay.
  std::set<std::string> staging_kept(const fs::path& root) const {
    // The set matches the format of tree(): each path relative to staging, plus its parent folder
    // with a trailing "/". Top-level lock files have no parent.
    std::set<std::string> out;
    for (const fs::path& path : kept) {
      const fs::path inside = fs::relative(path, staging_dir(root));
      out.insert(inside.string());
      if (inside.has_parent_path()) out.insert(inside.parent_path().string() + "/");
    }
    return out;
  }

  // The folders that hold kept SKILL.md files are removed, and both locks are released. The test
  // then expects staging to be empty, so releasing a lock must remove its lock file.
  void end_running_installs() {
    for (const fs::path& path : kept) {
      if (path.filename() == "SKILL.md") fs::remove_all(path.parent_path());
    }
    running->release();
    starting->release();
  }
};

TEST_F(InstallTest, LeftoversOfEveryKindAreGoneAfterTheNextInstallOrRemoval) {
  const CatalogSkill keeper =
      testing::published_skill(fake, "keeper", testing::sample_skill_files("keeper"));
  publish(keeper);
  publish(testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha")));
  ASSERT_TRUE(install_skill(library, key_of("keeper")));

  // The first round sweeps by installing alpha, the second by removing it again. Each round builds
  // fresh leftovers.
  for (const bool by_install : {true, false}) {
    SCOPED_TRACE(by_install ? "install" : "removal");
    Leftovers leftovers(root());
    if (by_install) {
      ASSERT_TRUE(install_skill(library, key_of("alpha")));
    } else {
      ASSERT_TRUE(remove_installed_skill(library, key_of("alpha")));
    }
    for (const fs::path& path : leftovers.swept) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(tree(staging_dir(root())), leftovers.staging_kept(root()));
    EXPECT_TRUE(
        verify_package_dir(package_dir(root(), keeper.package.digest), keeper.package.files));
    // The library's own lock file is not a leftover and stays.
    EXPECT_TRUE(fs::exists(root() / ".installed.lock"));
    leftovers.end_running_installs();
    EXPECT_TRUE(tree(staging_dir(root())).empty());
  }
}

// With a damaged index, both operations are refused before any sweep runs.
TEST_F(InstallTest, WithADamagedIndexNothingIsSwept) {
  const CatalogSkill keeper =
      testing::published_skill(fake, "keeper", testing::sample_skill_files("keeper"));
  publish(keeper);
  publish(testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha")));
  ASSERT_TRUE(install_skill(library, key_of("keeper")));
  Leftovers leftovers(root());
  testing::write_file(root() / "installed.json", "{");

  // The install fails on the damaged index and leaves every planted leftover in place.
  EXPECT_EQ(install_skill(library, key_of("alpha")).error().code, "skill_library_unavailable");
  EXPECT_EQ(remove_installed_skill(library, key_of("keeper")).error().code,
            "skill_library_unavailable");
  for (const fs::path& path : leftovers.swept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(verify_package_dir(package_dir(root(), keeper.package.digest), keeper.package.files));
}

TEST(SkillActivation, MovesTheStagedFolderOnlyToAFreeName) {
  testing::TempDir dir;
  auto files = testing::sample_skill_files("act");
  const SkillPackage manifest = testing::write_package_folder(dir / "staged", files);
  // The staged folder is moved to a name that is not yet taken, and it leaves its old place.
  ASSERT_TRUE(activate_staged_package(dir / "staged", dir / "package", manifest.files));
  EXPECT_FALSE(fs::exists(dir / "staged"));
  EXPECT_TRUE(verify_package_dir(dir / "package", manifest.files));

  // A link in the package's place is followed for the look, and then refused by the check.
  testing::write_package_folder(dir / "staged", files);
  fs::create_directory_symlink(dir / "package", dir / "linked");
  EXPECT_EQ(activate_staged_package(dir / "staged", dir / "linked", manifest.files).error().code,
            "skill_package_invalid");
  // Even when activation is refused, the staged folder is removed, and the link is left as it was.
  EXPECT_FALSE(fs::exists(dir / "staged"));
  EXPECT_TRUE(fs::is_symlink(dir / "linked"));
}

}  // namespace
}  // namespace brim
