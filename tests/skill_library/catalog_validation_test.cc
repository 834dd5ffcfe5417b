// The rules that a fetched catalog must pass: authority, versions, identities, package paths,
// bundles and unique keys, each in its order.
#include "skill_library/catalog_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "print_skill_error.h"
#include "support/expect.h"
#include "support/fake_service_skills.h"

namespace brim {
namespace {

using testing::generate_skill_catalog;

constexpr std::string_view kOrigin = kSkillDownloadOrigin;

// Authority, version, identity and duplicate faults share the catalog code. Bundle faults carry
// the package code.
const SkillError kAuthority{"invalid_skill_catalog",
                            "the public Skill catalog authority is invalid"};
const SkillError kBadVersion{"invalid_skill_catalog",
                             "the public Skill catalog contains an invalid Skill version"};
const SkillError kBadIdentity{"invalid_skill_catalog", "the Skill package identity is invalid"};
const SkillError kNoBundle{"skill_package_invalid",
                           "the public Skill catalog package has no bundle"};
const SkillError kBadBundle{"skill_package_invalid",
                            "the Skill package bundle metadata is invalid"};
const SkillError kDuplicate{"invalid_skill_catalog",
                            "the public Skill catalog contains a duplicate package identity"};

// `expected` set to nullopt means the changed catalog must still pass.
struct Change {
  std::string name;
  std::function<void(SkillCatalog&)> apply;
  std::optional<SkillError> expected;  // nullopt: still valid
};

// Each change gets a fresh two-skill catalog, so changes never build on one another. An unexpected
// pass ends the remaining changes through ASSERT_FALSE.
void expect_changes(const std::vector<Change>& changes, std::string_view origin = kOrigin) {
  for (const auto& change : changes) {
    SkillCatalog catalog = generate_skill_catalog({.skills = 2});
    change.apply(catalog);
    auto result = validate_skill_catalog(catalog, origin);
    if (change.expected) {
      ASSERT_FALSE(result) << change.name;
      EXPECT_EQ(result.error(), *change.expected) << change.name;
    } else {
      EXPECT_TRUE(result) << change.name << ": " << result.error().message;
    }
  }
}

CatalogSkill& first(SkillCatalog& c) { return c.skills.at(0); }
// This dereferences the optional bundle, so it is used only while the first skill still has one,
// as generated catalogs do.
SkillBundle& bundle(SkillCatalog& c) { return *c.skills.at(0).package.bundle; }

// Catalog version 2 is the one accepted here: 1, 3 and the 32-bit maximum fail. Kind and
// repository are compared byte for byte, and the source commit must be exactly 40 lower-case
// characters.
TEST(SkillCatalogValidation, AuthorityIsOneRepositoryCommitKindAndVersion) {
  expect_changes({
      {"as generated", [](SkillCatalog&) {}, std::nullopt},
      {"version 1", [](SkillCatalog& c) { c.version = 1; }, kAuthority},
      {"version 3", [](SkillCatalog& c) { c.version = 3; }, kAuthority},
      {"version 4294967295", [](SkillCatalog& c) { c.version = 4294967295u; }, kAuthority},
      {"kind in capitals", [](SkillCatalog& c) { c.kind = "Brimvellion-skills-catalog"; },
       kAuthority},
      {"repository one character off",
       [](SkillCatalog& c) { c.repository = "mardelix/brimvellion-skillz"; }, kAuthority},
      {"commit of 39", [](SkillCatalog& c) { c.source_commit.pop_back(); }, kAuthority},
      {"commit of 41", [](SkillCatalog& c) { c.source_commit += "0"; }, kAuthority},
      {"commit in capitals", [](SkillCatalog& c) { c.source_commit[0] = 'A'; }, kAuthority},
      // The authority comes first, whatever the skills hold.
      {"authority before skills",
       [](SkillCatalog& c) {
         // A bad kind and a bad skill version together report the authority error, so the
         // authority is judged before any skill.
         c.kind = "x";
         first(c).version = "bad";
       },
       kAuthority},
      {"no skills", [](SkillCatalog& c) { c.skills.clear(); }, std::nullopt},
      {"other members unexamined",
       [](SkillCatalog& c) {
         // None of these members is examined by the validator, so even empty or odd values still
         // pass.
         c.updated_at = "";
         c.repo_url = "not a url";
         c.categories.clear();
         first(c).category = "";
         first(c).capabilities = {"\x01"};
         first(c).route = "";
       },
       std::nullopt},
  });
}

TEST(SkillCatalogValidation, VersionsAreThreeGroupsOfDigits) {
  // A version is three dot-separated groups of ASCII digits. Leading zeros and very long groups
  // are allowed, while missing groups, extra groups, letters, suffixes and full-width digits are
  // not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.0", true},   {"01.002.0003", true}, {"123456789012345678901.0.0", true},
      {"1.0", false},    {"1.0.0.0", false},    {"1..0", false},
      {"v1.0.0", false}, {"1.0.0-beta", false}, {"", false},
      {"1.0.", false},   {".1.0", false},       {"1.0.x", false},
      {"１.0.0", false}};
  // The standalone predicate and the catalog check must agree on every case.
  for (const auto& [version, valid] : cases) {
    EXPECT_EQ(is_numeric_version(version), valid) << version;
    SkillCatalog catalog = generate_skill_catalog({.skills = 1});
    first(catalog).version = version;
    auto result = validate_skill_catalog(catalog, kOrigin);
    EXPECT_EQ(result.has_value(), valid) << version;
    if (!valid && !result) {
      EXPECT_EQ(result.error(), kBadVersion) << version;
    }
  }
}

TEST(SkillCatalogValidation, IdentityRulesTakeEachFieldExactly) {
  // Renames the first skill consistently, so only the id rule judges.
  const auto with_id = [](std::string id) {
    // Changing id, name, path and skillPath together keeps the other identity rules satisfied, so
    // only the id shape decides.
    return [id](SkillCatalog& c) {
      CatalogSkill& s = first(c);
      s.id = s.name = id;
      s.path = "skills/" + id;
      s.skill_path = s.path + "/SKILL.md";
    };
  };
  // An id is 1 to 64 bytes of lower-case characters and hyphens, with no hyphen at either end.
  // name must equal the id exactly, path must be "skills/<id>" and skillPath
  // "skills/<id>/SKILL.md". Status must be written in lower case.
  expect_changes({
      {"one letter", with_id("a"), std::nullopt},
      {"inner hyphens", with_id("a-b--c"), std::nullopt},
      {"64 bytes", with_id(std::string(64, 'x')), std::nullopt},
      {"65 bytes", with_id(std::string(65, 'x')), kBadIdentity},
      {"empty", with_id(""), kBadIdentity},
      {"leading hyphen", with_id("-a"), kBadIdentity},
      {"trailing hyphen", with_id("a-"), kBadIdentity},
      {"capital", with_id("aB"), kBadIdentity},
      {"underscore", with_id("a_b"), kBadIdentity},
      {"dot", with_id("a.b"), kBadIdentity},
      {"name differs in case", [](SkillCatalog& c) { first(c).name = "Skill-0"; }, kBadIdentity},
      {"path with a trailing slash", [](SkillCatalog& c) { first(c).path += "/"; }, kBadIdentity},
      {"skillPath in lower case",
       [](SkillCatalog& c) { first(c).skill_path = "skills/skill-0/skill.md"; }, kBadIdentity},
      {"status Live", [](SkillCatalog& c) { first(c).status = "Live"; }, kBadIdentity},
      {"status preview", [](SkillCatalog& c) { first(c).status = "preview"; }, std::nullopt},
      {"status coming-soon", [](SkillCatalog& c) { first(c).status = "coming-soon"; },
       std::nullopt},
  });
  CatalogSkill skill = generate_skill_catalog({.skills = 1}).skills.at(0);
  // The identity rule also takes the repository: the official one passes and any other is refused.
  EXPECT_TRUE(validate_skill_identity(kOfficialSkillRepository, skill));
  EXPECT_EQ(error_of(validate_skill_identity("mardelix/other", skill)), kBadIdentity);
}

TEST(SkillCatalogValidation, BundlesArePinnedToTheirDigestOnTheDownloadOrigin) {
  const std::string sha = generate_skill_catalog({.skills = 1}).skills[0].package.bundle->sha256;
  // A valid bundle URL is the download origin followed by this path, built from the bundle's own
  // lower-case digest.
  const std::string path = "/skills/sha256/" + sha + ".zip";
  const auto with_url = [](std::string url) {
    return [url](SkillCatalog& c) { bundle(c).url = url; };
  };
  // The bundle format must match exactly ("ZIP" fails), and its size must be from 1 byte to 65 MiB
  // (68,157,440 bytes) inclusive. The URL must be this exact HTTPS origin and path for this
  // bundle's digest, with no query.
  expect_changes({
      {"no bundle", [](SkillCatalog& c) { first(c).package.bundle.reset(); }, kNoBundle},
      {"format ZIP", [](SkillCatalog& c) { bundle(c).format = "ZIP"; }, kBadBundle},
      {"0 bytes", [](SkillCatalog& c) { bundle(c).bytes = 0; }, kBadBundle},
      {"1 byte", [](SkillCatalog& c) { bundle(c).bytes = 1; }, std::nullopt},
      {"65 MiB", [](SkillCatalog& c) { bundle(c).bytes = 68'157'440; }, std::nullopt},
      {"65 MiB and one", [](SkillCatalog& c) { bundle(c).bytes = 68'157'441; }, kBadBundle},
      {"digest in capitals",
       [](SkillCatalog& c) {
         // Even with a URL rebuilt to match, an upper-case digest is refused.
         for (char& ch : bundle(c).sha256) ch = static_cast<char>(std::toupper(ch));
         bundle(c).url = bundle_url(kSkillDownloadOrigin, bundle(c).sha256);
       },
       kBadBundle},
      {"url on another host", with_url("https://download.brimvellion.net" + path), kBadBundle},
      {"url on the web host", with_url("https://brimvellion.com" + path), kBadBundle},
      {"plain http", with_url("http://download.brimvellion.com" + path), kBadBundle},
      {"with a query", with_url("https://download.brimvellion.com" + path + "?x=1"), kBadBundle},
      {"another path", with_url("https://download.brimvellion.com/skills/sha1/" + sha + ".zip"),
       kBadBundle},
      {"url with an upper-case digest",
       with_url("https://download.brimvellion.com/skills/sha256/" + std::string(64, 'A') + ".zip"),
       kBadBundle},
      {"another skill's digest",
       [](SkillCatalog& c) { bundle(c).url = c.skills.at(1).package.bundle->url; }, kBadBundle},
      // The manifest is checked with the identity, before the bundle.
      {"manifest and bundle both wrong",
       [](SkillCatalog& c) {
         // A manifest that does not match its digest is reported before the bad format, because
         // the manifest is checked together with the identity.
         first(c).package.digest = std::string(64, '0');
         bundle(c).format = "tar";
       },
       SkillError{"skill_package_invalid", "the Skill package manifest does not match its digest"}},
  });
}

TEST(SkillCatalogValidation, PackagePathsMustBeOnesThatCanBeInstalled) {
  const SkillError unsafe{"skill_package_invalid", "the Skill package contains an unsafe path"};
  // The first skill's manifest becomes "SKILL.md" and `paths`, with a matching digest.
  const auto with_paths = [](std::vector<std::string> paths) {
    return [paths](SkillCatalog& c) {
      std::vector<testing::PackageFileSpec> files = {{"SKILL.md", "# skill"}};
      for (const std::string& path : paths) files.push_back({path, "content"});
      // Replacing the package would lose the generated bundle, so it is saved and put back and
      // only the paths are judged.
      auto bundle = first(c).package.bundle;
      first(c).package = testing::package_manifest(files);
      first(c).package.bundle = bundle;
    };
  };
  // Each segment may be up to 255 bytes and may hold UTF-8 and inner dots. Dot segments, empty
  // segments, a trailing slash, control characters and a name used as both file and folder at any
  // depth are refused.
  expect_changes({
      {"plain folders", with_paths({"a/b/c.md", "a/d.md", "ab/c.md"}), std::nullopt},
      {"UTF-8 and dots inside names", with_paths({"n\u00e9/x.y.md", "a.b/..c"}), std::nullopt},
      {"a 255-byte name", with_paths({"a/" + std::string(255, 'n')}), std::nullopt},
      {"a 256-byte name", with_paths({"a/" + std::string(256, 'n')}), unsafe},
      {"a dot segment inside", with_paths({"a/./b"}), unsafe},
      {"a dot segment at the end", with_paths({"a/."}), unsafe},
      {"an empty segment", with_paths({"a//b"}), unsafe},
      {"a trailing slash", with_paths({"a/"}), unsafe},
      {"a file and a folder of one name", with_paths({"a", "a/b"}), unsafe},
      {"a file and a deeper folder of one name", with_paths({"a/b", "a/b/c/d"}), unsafe},
      {"a line feed", with_paths({"a\nb"}), unsafe},
      {"an escape", with_paths({"a\x1b[31m"}), unsafe},
      {"a tab", with_paths({"a\tb"}), unsafe},
      {"DEL", with_paths({"a\x7f"}), unsafe},
      // The rules of every manifest still come first.
      {"a parent segment", with_paths({"a/../b"}), unsafe},
  });
}

// Bundle URLs are checked against the origin passed to the validator, so a catalog passes only
// with the origin its bundles were built for.
TEST(SkillCatalogValidation, BundleUrlFollowsTheConfiguredDownloadOrigin) {
  const std::string origin = "http://127.0.0.1:8123";
  SkillCatalog local = generate_skill_catalog({.skills = 1, .download_origin = origin});
  EXPECT_TRUE(validate_skill_catalog(local, origin));
  EXPECT_EQ(error_of(validate_skill_catalog(local, kOrigin)), kBadBundle);
  SkillCatalog fixed = generate_skill_catalog({.skills = 1});
  EXPECT_EQ(error_of(validate_skill_catalog(fixed, origin)), kBadBundle);
}

// Checks run per skill in order: version, then bundle, then the duplicate key, so a copy is
// reported as a duplicate only once it passes its own checks.
TEST(SkillCatalogValidation, DuplicateKeysAreFoundOnlyAfterTheSecondSkillsOtherChecks) {
  SkillCatalog catalog = generate_skill_catalog({.skills = 2});
  catalog.skills.push_back(catalog.skills.at(0));
  EXPECT_EQ(error_of(validate_skill_catalog(catalog, kOrigin)), kDuplicate);
  catalog.skills.back().package.bundle->bytes = 0;
  EXPECT_EQ(error_of(validate_skill_catalog(catalog, kOrigin)), kBadBundle);
  catalog.skills.back().version = "1.0";
  EXPECT_EQ(error_of(validate_skill_catalog(catalog, kOrigin)), kBadVersion);
}

}  // namespace
}  // namespace brim
