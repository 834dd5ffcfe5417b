// The open-files limit the program sets before its agent endpoint starts, and the endpoint's
// limits where the hard limit is too low for them.
#include "app/agent_endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

namespace brim {
namespace {

TEST(OpenFilesPlanTest, RaisesTheSoftLimitAsFarAsNeededOrLowersTheEndpointToFitTheHardOne) {
  mcp::AgentEndpointOptions defaults;
  defaults.max_call_workers = 48;
  ASSERT_EQ(own_files_reserve(defaults), 448u);
  const std::uint64_t needed = 512 + 256 + 448;

  struct Row {
    OpenFilesLimits limits;
    std::optional<std::uint64_t> soft;  // the soft limit set
    std::size_t connections, streams, kept_alive;
    const char* why;
  };
  const std::vector<Row> rows = {
      {{20000, 20000}, {}, 512, 256, 48, "a soft limit already higher is left alone"},
      {{needed, needed}, {}, 512, 256, 48, "exactly enough"},
      {{1024, 524288}, needed, 512, 256, 48, "raised as far as needed"},
      {{1024, kNoOpenFilesLimit}, needed, 512, 256, 48, "no hard limit"},
      {{1024, needed - 1}, needed - 1, 511, 255, 48, "one short: to the hard limit, one fewer"},
      {{256, 1024}, 1024, 384, 192, 48, "the 576 left shared two to one"},
      {{1024, 1024}, {}, 384, 192, 48, "the same with nothing to raise"},
      {{256, 256}, {}, 16, 4, 12, "the floors, three quarters of them kept alive"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto plan = plan_open_files(defaults, row.limits);
    EXPECT_EQ(plan.soft, row.soft);
    EXPECT_EQ(plan.max_connections, row.connections);
    EXPECT_EQ(plan.max_streams, row.streams);
    EXPECT_EQ(plan.max_kept_alive, row.kept_alive);
    if (row.connections == 512) {
      EXPECT_EQ(plan.notice, "");
      continue;
    }
    // One line says what is served.
    EXPECT_NE(plan.notice.find(fmt::format("serving {} connections and {} event streams",
                                           row.connections, row.streams)),
              std::string::npos)
        << plan.notice;
    EXPECT_EQ(plan.notice.find('\n'), std::string::npos);
  }

  // Limits already below the floors stay the options' own.
  auto small = defaults;
  small.max_connections = 4;
  small.max_streams = 2;
  const auto plan = plan_open_files(small, {64, 64});
  EXPECT_EQ(plan.max_connections, 4u);
  EXPECT_EQ(plan.max_streams, 2u);
  EXPECT_EQ(plan.max_kept_alive, 3u);
}

// More call workers keep more files for the program, and the endpoint's share shrinks with them.
TEST(OpenFilesPlanTest, TheProgramsOwnFilesGrowWithTheCallWorkers) {
  mcp::AgentEndpointOptions options;
  options.max_call_workers = 112;
  EXPECT_EQ(own_files_reserve(options), 256u + 4u * 112u);
  const auto plan = plan_open_files(options, {1024, 1024});
  // The 320 left, two to one.
  EXPECT_EQ(plan.max_connections, 213u);
  EXPECT_EQ(plan.max_streams, 106u);
}

}  // namespace
}  // namespace brim
