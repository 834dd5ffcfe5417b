/*
 * Checks that new_uuid_v4 gives lower-case, hyphenated version-4 identifiers that are distinct
 * over 500 draws and pass parses_as_uuid. It also checks that parses_as_uuid accepts either case,
 * braces, a urn:uuid: prefix or 32 bare hex digits, while refusing wrong lengths, stray characters
 * and an unclosed brace.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brim {
namespace {

TEST(Uuid, NewIdsAreLowerCaseVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_uuid_v4();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Hyphens sit at 8, 13, 18 and 23, splitting the 32 digits into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-');
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f'));
      }
    }
    EXPECT_EQ(id[14], '4') << "version";
    // Index 19 opens the fourth group; its two top bits 10 allow only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant";
    EXPECT_TRUE(parses_as_uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(try_new_uuid_v4().value().size(), 36u);
}

TEST(Uuid, ParsesTheUsualForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e5504410b1426f9247bb680e5fe0cz", false},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8xxxx", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parses_as_uuid(text), ok);
  }
}

}  // namespace
}  // namespace brim
