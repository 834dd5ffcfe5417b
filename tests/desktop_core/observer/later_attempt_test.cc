// Later attempts of a submission that can never succeed: an input file that can no longer be
// read, and a whole answer that is not readable JSON (the service answers the same for the key
// every time). They end the generation "failed" instead of being tried again for ever; an answer
// that broke off is still asked for again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/base64.h"
#include "desktop_core/graph/deletion.h"
#include "desktop_core/observer/generation_fixture.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

GenerationSpec later_video_spec() {
  GenerationSpec spec;
  spec.capability = "video.generate";
  spec.node_type = "video";
  spec.model = "sora-2";
  spec.values = {{"prompt", "a fox at dusk"}, {"duration", 8}};
  return spec;
}

// The image answer the service sends, as text.
std::string image_answer_text(const std::string& image_bytes) {
  return json{{"created", 1700000000}, {"data", {{{"b64_json", base64_encode(image_bytes)}}}}}
      .dump();
}

class LaterAttemptTest : public GenerationFlowTest {
 protected:
  // An image node in the project whose file is assets/{name}.
  std::string add_input_node(const std::string& name) {
    fs::create_directories(folder() / "assets");
    { std::ofstream(folder() / "assets" / name, std::ios::binary) << fake_.state().image_bytes; }
    AssetNode input;
    input.id = "n-input-" + new_uuid_v4();
    input.type = "image";
    input.file_path = "assets/" + name;
    input.created_at = "2024-05-01T09:00:00.000Z";
    write([&](LineageDb& db) { return upsert_node(db, input); });
    return input.id;
  }

  // Lets the clock run to every retry the scheduler is handed, `count` of them.
  void run_retries(std::size_t scheduled, std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) {
      ASSERT_TRUE(watch_->wait_for(scheduled + i));
      clock_->advance(watch_->seconds().back());
    }
  }

  std::vector<std::chrono::seconds> delays_since(std::size_t scheduled) {
    auto delays = watch_->seconds();
    return std::vector(delays.begin() + static_cast<std::ptrdiff_t>(scheduled), delays.end());
  }
};

// The user removes the input, puts a FIFO in its place or lets it grow past the limit while the
// generation waits for its retry after a 503: the retry sends nothing, the generation ends
// "failed" with the file's error, and neither the result's node nor the input's is held.
TEST_F(LaterAttemptTest, AnInputThatCanNoLongerBeReadEndsTheRetryFailed) {
  struct Case {
    std::string name;
    bool video;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  const auto remove = [](const fs::path& file) { ASSERT_TRUE(fs::remove(file)); };
  const auto fifo = [](const fs::path& file) {
    ASSERT_TRUE(fs::remove(file));
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  };
  const auto grow = [](const fs::path& file) {
    ASSERT_EQ(::truncate(file.c_str(), (off_t{512} << 20) + 1), 0);  // sparse: no disk used
  };
  const std::vector<Case> table = {
      {"deleted", false, remove,
       "could not read image input: No such file or directory (os error 2)"},
      {"replaced by a FIFO", false, fifo, "could not read image input: not a regular file"},
      {"grown past 512 MiB", false, grow, "could not read image input: file is too large"},
      {"a video's reference deleted", true, remove,
       "could not read media input: No such file or directory (os error 2)"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    SCOPED_TRACE(c.name);
    const std::string route = c.video ? "/v1/videos" : "/v1/images/edits";
    fake_.script("POST", route, {FakeAnswer::error(503, "unavailable", "busy")});
    const std::string file_name = "input-" + std::to_string(i) + ".png";
    const std::string input_id = add_input_node(file_name);
    GenerationSpec spec = c.video ? later_video_spec() : GenerationSpec{};
    spec.inputs = json::array({{{"nodeId", input_id}, {"role", "reference"}}});
    spec.parents = {input_id};
    const std::size_t scheduled = watch_->seconds().size();
    const std::size_t sent = fake_.requests_to(route).size();
    GenerationJob job = record(spec, job_kind::Submit{true});
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    start(std::move(job));
    ASSERT_TRUE(watch_->wait_for(scheduled + 1));
    c.spoil(folder() / "assets" / file_name);
    clock_->advance(watch_->seconds().back());
    ASSERT_TRUE(wait_until_settled());

    EXPECT_EQ(delays_since(scheduled), (std::vector<std::chrono::seconds>{2s}));
    EXPECT_EQ(fake_.requests_to(route).size() - sent, 1u) << "the retry sends nothing";
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, "failed");
    EXPECT_EQ(edge.error, c.error);
    EXPECT_EQ(stored_node(node_id)->title, spec.node_type + " (failed)");
    auto result_deleted = delete_node_with_descendants(*core_, project_.path, node_id);
    ASSERT_TRUE(result_deleted) << result_deleted.error().message;
    EXPECT_EQ(*result_deleted, std::vector<std::string>{node_id});
    auto input_deleted = delete_node_with_descendants(*core_, project_.path, input_id);
    ASSERT_TRUE(input_deleted) << input_deleted.error().message;
    EXPECT_EQ(*input_deleted, std::vector<std::string>{input_id});
  }
  EXPECT_TRUE(lines().empty());
}

// The service keeps its answer for the key: a whole answer that is not readable JSON comes back
// the same on every attempt. It is asked for once more (something on the way may have spoilt
// it), and then ends the generation "failed"; after a restart every post is a later attempt. An
// answer that broke off, or that may have (its end only the connection's close), is asked for
// again until it comes whole.
TEST_F(LaterAttemptTest, AWholeAnswerThatDoesNotParseEndsTheGenerationByTheSecondPost) {
  struct Case {
    std::string name;
    bool video;
    bool restarted;  // the attempt mark was written, then the program stopped
    std::vector<FakeAnswer> answers;
    std::vector<std::chrono::seconds> delays;
    std::string task_status;
  };
  const std::string whole = image_answer_text(fake_.state().image_bytes);
  const auto cut = [&](bool close_delimited) {
    FakeAnswer answer = FakeAnswer::json(200, whole);
    answer.body_mode = FakeAnswer::BodyMode::kBreak;
    answer.sent_before_fault = 20;
    answer.close_delimited = close_delimited;
    return answer;
  };
  FakeAnswer chunked_cut = cut(false);
  chunked_cut.chunked = true;
  FakeAnswer chunked_trailing = FakeAnswer::json(200, whole + "{}");
  chunked_trailing.chunked = true;
  const std::vector<Case> table = {
      {"an image answer with trailing bytes",
       false,
       false,
       {FakeAnswer::json(200, whole + " x")},
       {2s},
       "failed"},
      {"an empty image answer", false, false, {FakeAnswer::json(200, "")}, {2s}, "failed"},
      {"an image answer in chunks with trailing bytes",
       false,
       false,
       {chunked_trailing},
       {2s},
       "failed"},
      {"an image answer with a raw control character",
       false,
       false,
       {FakeAnswer::json(200, "{\"created\":1,\"note\":\"a\tb\",\"data\":[]}")},
       {2s},
       "failed"},
      {"a video answer that does not parse",
       true,
       false,
       {FakeAnswer::json(200, R"({"id":"video-task-1","status":"queued)")},
       {2s},
       "failed"},
      {"a video answer nested too deep",
       true,
       false,
       {FakeAnswer::json(202, std::string(200, '[') + std::string(200, ']'))},
       {2s},
       "failed"},
      {"an image answer with trailing bytes after a restart",
       false,
       true,
       {FakeAnswer::json(200, whole + " x")},
       {},
       "failed"},
      {"an image answer that broke off",
       false,
       false,
       {cut(false), cut(false), FakeAnswer::json(200, whole)},
       {2s, 4s},
       "succeeded"},
      {"an image answer in chunks that broke off",
       false,
       false,
       {chunked_cut, chunked_cut, FakeAnswer::json(200, whole)},
       {2s, 4s},
       "succeeded"},
      {"an image answer whose end is only the connection's close",
       false,
       false,
       {cut(true), cut(true), FakeAnswer::json(200, whole)},
       {2s, 4s},
       "succeeded"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::string route = c.video ? "/v1/videos" : "/v1/images/generations";
    fake_.script("POST", route, c.answers);
    GenerationSpec spec = c.video ? later_video_spec() : GenerationSpec{};
    spec.attempted = c.restarted;
    const std::size_t scheduled = watch_->seconds().size();
    const std::size_t sent = fake_.requests_to(route).size();
    GenerationJob job = record(spec, job_kind::Submit{!c.restarted});
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    start(std::move(job));
    run_retries(scheduled, c.delays.size());
    ASSERT_TRUE(wait_until_settled());

    EXPECT_EQ(delays_since(scheduled), c.delays);
    EXPECT_EQ(fake_.requests_to(route).size() - sent, c.delays.size() + 1);
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, c.task_status);
    if (c.task_status == "failed") {
      ASSERT_TRUE(edge.error);
      EXPECT_TRUE(edge.error->starts_with("invalid API response: ")) << *edge.error;
      EXPECT_GT(edge.error->size(), std::string_view("invalid API response: ").size());
      EXPECT_EQ(stored_node(node_id)->title, spec.node_type + " (failed)");
      auto deleted = delete_node_with_descendants(*core_, project_.path, node_id);
      EXPECT_TRUE(deleted) << deleted.error().message;
    } else {
      EXPECT_EQ(read_file(folder() / ("assets/" + node_id + ".png")), fake_.state().image_bytes);
    }
  }
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace brim::testing
