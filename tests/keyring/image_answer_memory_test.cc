// An image answer whose bulk lies in members the delivery passes over costs the runner no more
// memory than an answer of the same size whose bulk is the image itself. Measured as the runner's
// peak resident memory (VmHWM), which counts the mapped answer spool in both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "keyring/keyring_session.h"
#include "support/fake_service.h"
#include "support/fake_service_zip.h"
#include "support/generation_catalog.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kImageMemorySanitized = true;
#else
constexpr bool kImageMemorySanitized = false;
#endif

constexpr std::size_t kMB = 1'000'000;

const std::string& image_memory_small_png() {
  static const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "small image";
  return png;
}

// "[0,0,…,0]" of about `size` bytes.
std::string image_memory_zeros(std::size_t size) {
  std::string list = "[0";
  list.reserve(size + 2);
  while (list.size() + 3 <= size) list += ",0";
  list += ']';
  return list;
}

enum class ImageAnswerShape {
  kImage,        // {"created":1,"data":[{"b64_json":"<an image of about the answer's size>"}]}
  kListBefore,   // {"x":[0,0,…],"created":1,"data":[{"b64_json":"<small image>"}]}
  kListInData1,  // {"created":1,"data":[{"b64_json":"<small image>"},[0,0,…]]}
};

// An image answer of about `size` bytes, and the image it carries.
std::pair<std::string, std::string> image_memory_answer(ImageAnswerShape shape, std::size_t size) {
  const std::string small = base64_encode(image_memory_small_png());
  switch (shape) {
    case ImageAnswerShape::kImage: {
      std::string image((size - 40) / 4 * 3, '\0');
      for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>(i * 131 + (i >> 9));
      }
      image.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
      return {R"({"created":1,"data":[{"b64_json":")" + base64_encode(image) + R"("}]})", image};
    }
    case ImageAnswerShape::kListBefore:
      return {R"({"x":)" + image_memory_zeros(size - 60) + R"(,"created":1,"data":[{"b64_json":")" +
                  small + R"("}]})",
              image_memory_small_png()};
    case ImageAnswerShape::kListInData1:
      return {R"({"created":1,"data":[{"b64_json":")" + small + R"("},)" +
                  image_memory_zeros(size - 60) + "]}",
              image_memory_small_png()};
  }
  return {};
}

// A process's peak resident memory so far, in bytes.
std::uint64_t image_memory_peak_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct ImageMemoryRun {
  std::string task_status;
  std::string delivered;  // the asset's bytes
  std::uint64_t peak = 0;
  std::size_t wire_bytes = 0;
};

// One runner, signed in at a fresh fake service that answers the image request with `answer`,
// generates one image; its peak memory is read once the generation has ended.
ImageMemoryRun image_memory_run(std::string answer, bool gzip) {
  testing::FakeService fake;
  testing::TempDir home;
  fake.script("GET", "/v1/catalog",
              {FakeAnswer::json(200, std::string(testing::kGenerationCatalog))});
  FakeAnswer image;
  image.shared_body = std::make_shared<const std::string>(
      gzip ? testing::deflate_bytes(answer, 15 + 16) : std::move(answer));
  image.gzip = gzip;
  ImageMemoryRun run;
  run.wire_bytes = image.shared_body->size();
  fake.script("POST", "/v1/images/generations", {std::move(image)});

  auto env = testing::session_env(fake.base_url());
  if (kImageMemorySanitized) {
    // AddressSanitizer holds freed memory back (its quarantine), where it stays resident: that
    // is the sanitizer's memory, not the runner's, so the measured runner frees at once.
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(options && *options ? std::string(options) + ":" : "") + "quarantine_size_mb=0";
  }
  testing::RunnerProcess runner(home.path(), {std::move(env), {}});
  const json installed =
      runner.call("core_account_install", {{"session", testing::issued_session_json(fake)}}).json();
  EXPECT_TRUE(installed.contains("ok")) << installed.dump();
  const json created =
      runner.call("create_project", {{"parentDir", (home.path() / "work").string()}, {"name", "P"}})
          .json();
  const std::string project = created.at("ok").at("path").get<std::string>();
  const json request = {{"projectId", project},
                        {"capability", "image.generate"},
                        {"provider", "acme"},
                        {"inputs", json::array()},
                        {"values", {{"prompt", "a fox"}}}};
  const json started = runner.call("core_generate_on_node", {{"request", request}}).json();
  EXPECT_TRUE(started.contains("ok")) << started.dump();

  // Ended one way or the other; a slow sanitizer build gets generous time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  json edge;
  json node;
  while (std::chrono::steady_clock::now() < deadline) {
    const json graph = runner.call("query_graph").json().at("ok");
    if (!graph.at("edges").empty()) {
      edge = graph.at("edges").at(0);
      node = graph.at("nodes").at(0);
      // Null while the image is being made.
      const json& status = edge.at("taskStatus");
      if (status == "succeeded" || status == "failed") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.peak = image_memory_peak_of(runner.pid());
  run.task_status = edge.is_object() ? edge.at("taskStatus").dump() : "";
  if (node.is_object() && node.contains("filePath")) {
    run.delivered =
        testing::read_file(std::filesystem::path(project) / node.at("filePath").get<std::string>());
  }
  EXPECT_EQ(runner.finish().exit_code, 0);
  return run;
}

TEST(ImageAnswerMemory, MembersPassedOverCostNoMoreThanTheImageOfAnAnswerOfTheSameSize) {
  REQUIRE_KEYRING_SESSION();
  struct Case {
    const char* name;
    ImageAnswerShape shape;
    std::size_t size;
    bool gzip;
  };
  // Under the sanitizers the smallest answers only: their memory is the sanitizer's as well.
  std::vector<Case> cases = {
      {"a 50 MB list before data", ImageAnswerShape::kListBefore, 50 * kMB, false},
      {"a 50 MB list before data, gzip-coded", ImageAnswerShape::kListBefore, 50 * kMB, true},
      {"a 50 MB list as data[1]", ImageAnswerShape::kListInData1, 50 * kMB, false},
  };
  if (!kImageMemorySanitized) {
    cases.push_back({"a 200 MB list before data", ImageAnswerShape::kListBefore, 200 * kMB, false});
    cases.push_back(
        {"a 200 MB list before data, gzip-coded", ImageAnswerShape::kListBefore, 200 * kMB, true});
    cases.push_back({"a 100 MB list as data[1]", ImageAnswerShape::kListInData1, 100 * kMB, false});
  }

  // The peak of the answer of each size whose bulk is the image.
  std::map<std::size_t, std::uint64_t> image_peaks;
  for (const Case& c : cases) {
    if (image_peaks.contains(c.size)) continue;
    SCOPED_TRACE(c.size);
    auto [answer, png] = image_memory_answer(ImageAnswerShape::kImage, c.size);
    const std::size_t answer_size = answer.size();
    const ImageMemoryRun run = image_memory_run(std::move(answer), false);
    EXPECT_EQ(run.task_status, R"("succeeded")");
    EXPECT_TRUE(run.delivered == png);
    image_peaks[c.size] = run.peak;
    std::printf("an image answer of %zu bytes: runner peak %llu MiB\n", answer_size,
                static_cast<unsigned long long>(run.peak >> 20));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [answer, png] = image_memory_answer(c.shape, c.size);
    const std::size_t answer_size = answer.size();
    const ImageMemoryRun run = image_memory_run(std::move(answer), c.gzip);
    EXPECT_EQ(run.task_status, R"("succeeded")");
    EXPECT_EQ(run.delivered, png);
    EXPECT_LE(run.peak, image_peaks[c.size] + (64u << 20));
    std::printf("%s (%zu bytes, %zu on the wire): runner peak %llu MiB\n", c.name, answer_size,
                run.wire_bytes, static_cast<unsigned long long>(run.peak >> 20));
  }
}

}  // namespace
}  // namespace brim
