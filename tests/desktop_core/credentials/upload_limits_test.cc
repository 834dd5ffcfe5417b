// How the time limits, the floor and the stall window bound a submission that sends files, and
// one that does not, over a relay that stands in for a slow uplink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_core/credentials/service_api.h"
#include "support/expect.h"
#include "support/fake_service.h"
#include "support/fake_service_relay.h"
#include "support/temp_dir.h"

namespace brim::upload_limits_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeRelay;
using testing::FakeService;
using testing::TempDir;
using testing::write_file;
using Pace = FakeRelay::Pace;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kAccessToken = "fake-access-token";

// Twice what the client's socket and the relay's can hold, so that a held-back upload never
// ends inside their buffers. Sparse: nothing is written to disk.
constexpr std::uintmax_t kInputBytes = 8u << 20;

// Limits far beyond the cases' ends unless a case shortens them, a floor of 64 KiB a second over
// 1 s and the usual stall window.
ApiSettings long_limits() {
  ApiSettings settings;
  settings.request_time_limit = 20s;
  settings.image_answer_time_limit = 20s;
  settings.download_floor_rate = 64 * 1024;
  settings.download_floor_window = 1s;
  return settings;
}

TEST(UploadLimits, AnUploadKeepsToTheFloorAndTheStallWindowAndItsAnswerToTheLimit) {
  TempDir dir;
  write_file(dir / "in.png", "\x89PNG");
  fs::resize_file(dir / "in.png", kInputBytes);
  const std::vector<SubmissionInputFile> inputs = {
      {"image", dir / "in.png", "in.png", "image/png"}};
  write_file(dir / "small.png", "\x89PNG small");
  const std::vector<SubmissionInputFile> small_inputs = {
      {"image", dir / "small.png", "small.png", "image/png"}};
  const nlohmann::json video_body = {{"model", "vid-1"}, {"prompt", "waves"}};
  FakeService fake;
  FakeRelay relay(fake.port());

  using Call = std::function<std::optional<CoreError>(const ApiSettings&, std::string_view key)>;
  const Call video_with_input = [&](const ApiSettings& settings, std::string_view key) {
    auto answer =
        request_video_generation(relay.base_url(), kAccessToken, video_body, inputs, key, settings);
    return answer ? std::nullopt : std::optional(answer.error());
  };
  const Call video_with_small_input = [&](const ApiSettings& settings, std::string_view key) {
    auto answer = request_video_generation(relay.base_url(), kAccessToken, video_body, small_inputs,
                                           key, settings);
    return answer ? std::nullopt : std::optional(answer.error());
  };
  const Call video_without_input = [&](const ApiSettings& settings, std::string_view key) {
    auto answer =
        request_video_generation(relay.base_url(), kAccessToken, video_body, {}, key, settings);
    return answer ? std::nullopt : std::optional(answer.error());
  };
  auto image = [&](std::span<const SubmissionInputFile> files) -> Call {
    return [&, files](const ApiSettings& settings, std::string_view key) {
      auto answer = open_image_generation(relay.base_url(), kAccessToken, "img-1",
                                          {{"prompt", "a cat"}}, files, key, settings);
      return answer ? std::nullopt : std::optional(answer.error());
    };
  };
  const Call image_edit = image(inputs);
  const Call image_without_input = image({});

  auto with = [](std::function<void(ApiSettings&)> change) {
    ApiSettings settings = long_limits();
    change(settings);
    return settings;
  };
  const ApiSettings one_second_limits = with([](ApiSettings& s) {
    s.request_time_limit = 1s;
    s.image_answer_time_limit = 1s;
  });
  FakeAnswer late_video = FakeAnswer::json(200, R"({"id": "t-1", "status": "queued"})");
  late_video.delay = 60s;  // the fake's end cuts it short
  FakeAnswer late_image = FakeAnswer::json(200, R"({"data": [{"b64_json": "AA=="}]})");
  late_image.delay = 60s;

  struct Case {
    std::string name;
    Call call;
    Pace pace;
    ApiSettings settings;
    std::optional<std::pair<std::string, FakeAnswer>> script;
    // The message the failure begins with.
    std::string message;
  };
  const std::vector<Case> cases = {
      // 8 KiB a second is no silence, but far below the floor.
      {"a video's input dripping below the floor", video_with_input, Pace::slow_throughout(8 << 10),
       long_limits(), std::nullopt, "upload too slow: less than 65536 bytes per second over 1 s"},
      {"an image edit's input dripping below the floor", image_edit, Pace::slow_throughout(8 << 10),
       long_limits(), std::nullopt, "upload too slow: less than 65536 bytes per second over 1 s"},
      {"a video's input that stalls", video_with_input, Pace::slow_throughout(0),
       with([](ApiSettings& s) {
         s.stall_window = 1s;
         s.download_floor_window = 60s;
       }),
       std::nullopt, "transfer stalled: less than 1 byte per second for 1 s"},
      // Once the upload is in, the limit runs.
      {"a video's answer late after its upload", video_with_input, Pace::full_speed(),
       one_second_limits, std::pair{"/v1/videos", late_video},
       "no complete answer within 1 s of sending the request"},
      {"an image edit's answer late after its upload", image_edit, Pace::full_speed(),
       one_second_limits, std::pair{"/v1/images/edits", late_image}, "no answer within 1 s"},
      // A body small enough to go out with the request's head.
      {"a video's answer late after a small input", video_with_small_input, Pace::full_speed(),
       one_second_limits, std::pair{"/v1/videos", late_video},
       "no complete answer within 1 s of sending the request"},
      // A request without files: the limit covers the whole exchange, sending included.
      {"a video without inputs sent slowly", video_without_input, Pace::slow_throughout(50),
       one_second_limits, std::nullopt, "Operation timed out after"},
      {"an image without inputs sent slowly", image_without_input, Pace::slow_throughout(50),
       one_second_limits, std::nullopt, "no answer within 1 s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_scripts();
    if (c.script) fake.script("POST", c.script->first, {c.script->second});
    relay.set_pace(c.pace);
    const SteadyClock::time_point start = SteadyClock::now();
    const std::optional<CoreError> error = c.call(c.settings, "key-" + std::to_string(++n));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    ASSERT_TRUE(error.has_value()) << "the submission succeeded";
    EXPECT_EQ(error->code, "api_unavailable") << error->message;
    EXPECT_TRUE(error->message.starts_with(c.message)) << error->message;
    // Every bound above ends a case within 2 s on a quiet machine.
    EXPECT_LT(took, 10s);
    std::printf("%s: ended after %lld ms (%s)\n", c.name.c_str(),
                static_cast<long long>(took.count()), error->message.c_str());
  }
}

}  // namespace
}  // namespace brim::upload_limits_test
