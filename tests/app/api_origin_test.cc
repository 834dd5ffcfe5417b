// The test origins of the Skill Library: the fixed hosts unless a test variable names another
// acceptable origin.
#include "app/api_origin.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brim {
namespace {

using testing::ScopedEnv;

// nullopt stands for an unset variable. expected holds either the origins or the exact error text.
struct OriginsCase {
  std::optional<std::string> web;
  std::optional<std::string> download;
  std::expected<SkillOrigins, std::string> expected;
};

TEST(SkillOriginsFromEnvironment, TestVariablesReplaceTheFixedHostsOnlyWithOrigins) {
  // In order: unset variables give the fixed hosts; a trailing slash is stripped; IPv6 loopback is
  // accepted; plain http to a non-loopback host is refused; a path after the origin is refused;
  // and a set but empty value fails, unlike an unset one.
  const std::vector<OriginsCase> cases = {
      {std::nullopt, std::nullopt,
       SkillOrigins{"https://brimvellion.com", "https://download.brimvellion.com"}},
      {"http://127.0.0.1:8080/", std::nullopt,
       SkillOrigins{"http://127.0.0.1:8080", "https://download.brimvellion.com"}},
      {std::nullopt, "http://localhost:9",
       SkillOrigins{"https://brimvellion.com", "http://localhost:9"}},
      {"https://skills.example.test", "http://[::1]:7",
       SkillOrigins{"https://skills.example.test", "http://[::1]:7"}},
      {"http://10.0.0.5", std::nullopt,
       std::unexpected("BRIMVELLION_TEST_SKILL_WEB_ORIGIN: invalid_base_url: plaintext backend "
                       "URLs are permitted only on loopback")},
      {std::nullopt, "https://dl.example.test/skills",
       std::unexpected("BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN: invalid_base_url: backend base URL "
                       "must contain only an origin")},
      {"", std::nullopt,
       std::unexpected(
           "BRIMVELLION_TEST_SKILL_WEB_ORIGIN: invalid_base_url: backend base URL is invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web.value_or("(unset)") + " " + c.download.value_or("(unset)"));
    ScopedEnv web("BRIMVELLION_TEST_SKILL_WEB_ORIGIN", c.web);
    ScopedEnv download("BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN", c.download);
    // The whole expected value is compared, so an error must match word for word, including the
    // variable-name prefix.
    EXPECT_EQ(skill_origins_from_environment(), c.expected);
  }
}

}  // namespace
}  // namespace brim
