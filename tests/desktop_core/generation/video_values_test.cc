/*
 * Tests the builder that turns a generation edge's stored values into the JSON body of a video
 * request. Each test wraps a values object in an edge through video_edge, calls
 * build_video_request_values, and compares either the built JSON or a recovery_failed error. Table
 * rows pair one input form with its expected output and run through the same loop, so adding a
 * case means adding only a row. The last test also covers check_video_request_sendable, which
 * takes a bare values object and reports its refusals as invalid_request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "desktop_core/generation/video_values.h"

namespace brim {
namespace {

using nlohmann::json;

// Wraps values as {"inputs": [], "values": values} in the edge's params, the shape the builder
// reads; the model defaults to "veo" so that only the model tests need to pass nullopt or an empty
// string.
AssetEdge video_edge(const json& values, std::optional<std::string> model = "veo") {
  AssetEdge edge;
  edge.id = "e-1";
  edge.model = std::move(model);
  edge.params = *JsonText::from_value(json{{"inputs", json::array()}, {"values", values}});
  return edge;
}

TEST(VideoValues, DurationForms) {
  // Numbers saturate but strings must fit: 1e30 becomes 18446744073709551615, the largest 64-bit
  // value, while the string one past it is refused. A leading plus and leading zeros are accepted;
  // spaces, units, a doubled sign, zero, negatives, fractions and booleans are refused.
  const std::vector<std::pair<json, std::optional<std::string>>> table = {
      {8, "8"},
      {8.0, "8"},
      {"8", "8"},
      {"+8", "8"},
      {"008", "8"},
      {1e30, "18446744073709551615"},
      {"18446744073709551615", "18446744073709551615"},
      {0, std::nullopt},
      {-3, std::nullopt},
      {2.5, std::nullopt},
      {"", std::nullopt},
      {"8s", std::nullopt},
      {" 8", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {"0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& [duration, seconds] : table) {
    auto built = build_video_request_values(video_edge({{"prompt", "a fox"}, {"duration", duration}}));
    // Seconds are always sent as a decimal string, so 8, 8.0 and "008" all compare equal to "8".
    if (seconds) {
      ASSERT_TRUE(built) << duration.dump() << ": " << built.error().message;
      EXPECT_EQ((*built)["seconds"], *seconds) << duration.dump();
    } else {
      ASSERT_FALSE(built) << duration.dump();
      EXPECT_EQ(built.error(), core_error("recovery_failed", "video duration is invalid"))
          << duration.dump();
    }
  }
}

TEST(VideoValues, SizeFromResolutionAndAspect) {
  // The resolution gives the short side and the aspect stretches the long one, e.g. 720p at 4:3
  // gives 720·4/3 = 960, and 480p at 16:9 gives 853.3, sent as 854. A ratio below 1 such as 9:16
  // gives portrait. An unknown resolution, a missing aspect, or a numeric "aspect" even with a
  // valid "aspect_ratio" beside it drops the size instead of failing. An explicit size wins and
  // passes through unchanged, even when empty.
  const std::vector<std::pair<json, std::optional<std::string>>> table = {
      {{{"resolution", "1080P "}, {"aspect", "16:9"}}, "1920x1080"},
      {{{"resolution", "1080p"}, {"aspect", "9:16"}}, "1080x1920"},
      {{{"resolution", "720p"}, {"aspect", "4:3"}}, "960x720"},
      {{{"resolution", "480p"}, {"aspect_ratio", "16:9"}}, "854x480"},
      {{{"resolution", "4k"}, {"aspect", "1:1"}}, "2160x2160"},
      {{{"resolution", "2K"}, {"aspect", "+21:9"}}, "3360x1440"},
      {{{"resolution", "8k"}, {"aspect", "16:9"}}, std::nullopt},
      {{{"resolution", "720p"}}, std::nullopt},
      {{{"resolution", "720p"}, {"aspect", 16}, {"aspect_ratio", "16:9"}}, std::nullopt},
      {{{"size", "1024x1024"}, {"resolution", "720p"}, {"aspect", "16:9"}}, "1024x1024"},
      {{{"size", ""}}, ""},
  };
  for (const auto& [extra, size] : table) {
    json values = extra;
    values["prompt"] = "a fox";
    auto built = build_video_request_values(video_edge(values));
    // Every row builds successfully, so a bad resolution or aspect here only leaves out "size".
    ASSERT_TRUE(built) << values.dump() << ": " << built.error().message;
    if (size) {
      EXPECT_EQ((*built)["size"], *size) << values.dump();
    } else {
      EXPECT_FALSE(built->contains("size")) << values.dump();
    }
  }
}

// Each form fails the whole build. At 4k the ratio 18446744073709551615:1 would make a long side
// that does not fit in 64 bits, and 18446744073709551616 cannot be read at all.
TEST(VideoValues, AspectErrorsIncludingOnesWhoseLongSideWouldOverflow) {
  for (const char* aspect : {"16/9", "0:9", " 16:9", "16:9:1", "16:", ":9", "18446744073709551615:1",
                             "18446744073709551616:9"}) {
    auto built = build_video_request_values(
        video_edge({{"prompt", "a fox"}, {"resolution", "4k"}, {"aspect", aspect}}));
    ASSERT_FALSE(built) << aspect;
    EXPECT_EQ(built.error(), core_error("recovery_failed", "video aspect ratio is invalid")) << aspect;
  }
  // The largest sides still work out when the long side fits.
  auto fits = build_video_request_values(video_edge(
      {{"prompt", "a fox"}, {"resolution", "480p"}, {"aspect", "18446744073709551615:18446744073709551615"}}));
  ASSERT_TRUE(fits) << fits.error().message;
  // 480 × 18446744073709551615 does not fit in 64 bits, so this passes only if the long side is
  // worked out without forming that product.
  EXPECT_EQ((*fits)["size"], "480x480");
}

// Unknown keys such as seed and style are dropped, and the prompt keeps its surrounding spaces
// even though a blank one is refused.
TEST(VideoValues, OnlyModelPromptSecondsAndSizeAreSent) {
  auto built = build_video_request_values(video_edge(
      {{"prompt", "  a fox  "}, {"duration", 4}, {"size", "1x1"}, {"seed", 7}, {"style", "noir"}}));
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, (json{{"model", "veo"}, {"prompt", "  a fox  "}, {"seconds", "4"}, {"size", "1x1"}}));
  // With no duration and no size, the body holds only model and prompt.
  EXPECT_EQ(build_video_request_values(video_edge({{"prompt", "x"}})).value(),
            (json{{"model", "veo"}, {"prompt", "x"}}));
}

TEST(VideoValues, RequestsThatCanNeverBeSent) {
  struct Case {
    AssetEdge edge;
    std::string message;
  };
  AssetEdge no_values = video_edge(json::object());
  // Values given as an array rather than an object are refused before any field is read.
  no_values.params = *JsonText::from_value(json{{"values", json::array()}});
  const std::vector<Case> table = {
      {video_edge({{"prompt", "x"}}, std::nullopt), "video generation omitted model"},
      {video_edge({{"prompt", "x"}}, ""), "video generation omitted model"},
      {no_values, "generation values are invalid"},
      {video_edge({{"prompt", " \t"}}), "video generation omitted prompt"},
      {video_edge({{"prompt", 3}}), "video generation omitted prompt"},
  };
  for (const Case& c : table) {
    auto built = build_video_request_values(c.edge);
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error(), core_error("recovery_failed", c.message));
  }

  // The start's check: the same two refusals as invalid_request, nothing else refused.
  EXPECT_TRUE(check_video_request_sendable({{"prompt", "x"}, {"duration", "5"}}));
  // No prompt is given here, yet the refusal names the duration.
  EXPECT_EQ(check_video_request_sendable({{"duration", 0}}).error(),
            core_error("invalid_request", "video duration is invalid"));
  // A zero on either side of the ratio is refused, here as the denominator.
  EXPECT_EQ(check_video_request_sendable({{"resolution", "720p"}, {"aspect", "1:0"}}).error(),
            core_error("invalid_request", "video aspect ratio is invalid"));
}

}  // namespace
}  // namespace brim
