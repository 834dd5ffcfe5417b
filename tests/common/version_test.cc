#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "brimvellion_version.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

// The header is generated at configure time; a stale build tree or a hand-edited copy would
// report another version than the one the project declares.
TEST(Version, GeneratedHeaderMatchesTheProjectDeclaration) {
  const std::string cmake = testing::read_file(std::string(BRIM_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(cmake, match, std::regex(R"(project\(brimvellion\s+VERSION\s+([0-9.]+))")))
      << "no project(brimvellion VERSION ...) in CMakeLists.txt";
  EXPECT_EQ(kBrimvellionVersion, match[1].str());
  EXPECT_EQ(kBrimvellionVersion, std::to_string(kBrimvellionVersionMajor) + "." +
                                     std::to_string(kBrimvellionVersionMinor) + "." +
                                     std::to_string(kBrimvellionVersionPatch));
}

}  // namespace
}  // namespace brim
