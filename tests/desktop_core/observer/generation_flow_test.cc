/*
 * End-to-end tests of the generation observer. Each test records a pending node and edge through
 * the fixture, sets or scripts the fake service's answers, and hands the job to the real workers.
 * It then checks the requests the fake received, the delays passed to the scheduler, the stored
 * rows, the delivered file, the notices and the diagnostic lines. Time moves only when a test
 * advances the manual clock, so every retry is driven by waiting for the watch to see a delay and
 * then advancing by exactly that delay. Table-driven tests share one fixture across their cases,
 * so their counts are measured from what earlier cases left.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>

#include "desktop_core/generation/submission.h"
#include "desktop_core/observer/generation_fixture.h"

namespace brim::testing {
namespace {

using nlohmann::json;

// A video request whose values map onto the service's fields. Duration 8 is expected to be sent as
// "seconds": "8", and 720p at 16:9 as "size": "1280x720". Aspect and seed are not expected in the
// body at all.
GenerationSpec video_spec() {
  GenerationSpec spec;
  spec.capability = "video.generate";
  spec.node_type = "video";
  spec.model = "sora-2";
  spec.values = {{"prompt", "a fox at dusk"}, {"duration", 8}, {"resolution", "720p"},
                 {"aspect", "16:9"}, {"seed", 3}};
  return spec;
}

// The same video as it stands after the service accepted it: running, with task reference
// "video-task-1", and the attempt mark already written. Tests pair it with job_kind::Poll, so the
// observer starts from polling and never submits.
GenerationSpec running_video_spec() {
  GenerationSpec spec = video_spec();
  spec.task_status = "running";
  spec.task_ref = "video-task-1";
  spec.attempted = true;
  return spec;
}

// A scripted content answer for a video download: the given body served as video/mp4.
FakeAnswer media(std::string body) {
  FakeAnswer answer;
  answer.body = std::move(body);
  answer.content_type = "video/mp4";
  return answer;
}

// The image path has no polling: one POST, an immediate delivery, and no delay for the scheduler.
TEST_F(GenerationFlowTest, AnImageIsSubmittedDeliveredAndRecordedSucceeded) {
  GenerationJob job = record({}, job_kind::Submit{true});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  const std::string key = *job.edge.idempotency_key;
  start(std::move(job));
  // Waits for the single notice first, then for the live entry to go, so the later reads see the
  // final rows and file.
  ASSERT_TRUE(sink_->wait_for(1));
  ASSERT_TRUE(wait_until_settled());

  auto posts = fake_.requests_to("/v1/images/generations");
  ASSERT_EQ(posts.size(), 1u);
  // The body carries n = 1 even though the spec's values hold only the prompt.
  EXPECT_EQ(body_of(posts[0]), (json{{"model", "gpt-image-1"}, {"n", 1}, {"prompt", "a red fox"}}));
  EXPECT_EQ(posts[0].header("Idempotency-Key"), key);

  const std::string asset = "assets/" + node_id + ".png";
  EXPECT_EQ(read_file(folder() / asset), fake_.state().image_bytes);
  auto node = stored_node(node_id);
  ASSERT_TRUE(node);
  // The title loses its " (generating...)" suffix and becomes the plain node type.
  EXPECT_EQ(node->title, "image");
  EXPECT_EQ(node->file_path, asset);
  EXPECT_TRUE(node->in_gallery);
  const AssetEdge edge = stored_edge(edge_id);
  EXPECT_EQ(edge.task_status, "succeeded");
  EXPECT_EQ(edge.error, std::nullopt);
  // Cost and billing stay empty for an image; only the video tests below read them from the usage
  // request.
  EXPECT_EQ(edge.cost, std::nullopt);
  EXPECT_EQ(edge.billing_status, std::nullopt);
  // The submission mark that record() did not write (attempted is false by default) is present
  // after a first attempt.
  EXPECT_EQ(edge.params.value()["submission"], (json{{"attempted", true}}));

  EXPECT_EQ(sink_->changes(),
            (std::vector{change(project_.path, "generation-updated", {node_id})}));
  EXPECT_TRUE(lines().empty());
}

// The fake answers the three polls in turn with queued, running and completed, and reports 1.5 as
// the charge for the usage lookup.
TEST_F(GenerationFlowTest, AVideoIsAcceptedPolledEveryTwoSecondsSettledAndStreamedToMp4) {
  fake_.update_state([](FakeServiceState& state) {
    state.video_statuses = {"queued", "running", "completed"};
    state.usage_charged = 1.5;
  });
  GenerationJob job = record(video_spec(), job_kind::Submit{true});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  const std::string key = *job.edge.idempotency_key;
  start(std::move(job));

  // Accepted: written as running, then announced as created; the first poll finds it queued.
  ASSERT_TRUE(watch_->wait_for(1));
  // The first delay appears only after the first poll found the task queued. By then two notices
  // exist: the update written when the task was accepted, and the creation notice that follows it.
  ASSERT_TRUE(sink_->wait_for(2));
  EXPECT_EQ(sink_->changes(),
            (std::vector{change(project_.path, "generation-updated", {node_id}),
                         change(project_.path, "nodes-created", {node_id})}));
  AssetEdge running = stored_edge(edge_id);
  EXPECT_EQ(running.task_status, "running");
  EXPECT_EQ(running.task_ref, "video-task-1");
  EXPECT_EQ(stored_node(node_id)->title, "video (running...)");

  // Each advance of exactly 2 s releases one delayed poll. The second poll sees "running" and
  // schedules another 2 s, so the watch reaches two delays while the fake counts two polls.
  clock_->advance(2s);
  ASSERT_TRUE(watch_->wait_for(2));
  EXPECT_EQ(fake_.state().video_status_polls, 2);
  clock_->advance(2s);
  ASSERT_TRUE(wait_until_settled());
  // The fixed 2 s interval holds while the task is merely queued or running; these are not
  // failures, so no back-off applies.
  EXPECT_EQ(watch_->seconds(), (std::vector<std::chrono::seconds>{2s, 2s}));

  auto posts = fake_.requests_to("/v1/videos");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body_of(posts[0]), (json{{"model", "sora-2"},
                                     {"prompt", "a fox at dusk"},
                                     {"seconds", "8"},
                                     {"size", "1280x720"}}));
  EXPECT_EQ(posts[0].header("Idempotency-Key"), key);
  // Three polls in total. The third poll's "completed" leads to one usage lookup by task reference
  // and one content download.
  EXPECT_EQ(fake_.state().video_status_polls, 3);
  auto usage = fake_.requests_to("/v1/usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].query, "taskRef=video-task-1");
  EXPECT_EQ(fake_.requests_to("/v1/videos/video-task-1/content").size(), 1u);

  const std::string asset = "assets/" + node_id + ".mp4";
  EXPECT_EQ(read_file(folder() / asset), fake_.state().video_bytes);
  const AssetEdge edge = stored_edge(edge_id);
  EXPECT_EQ(edge.task_status, "succeeded");
  EXPECT_EQ(edge.billing_status, "settled");
  EXPECT_EQ(edge.cost, 1.5);
  EXPECT_EQ(edge.error, std::nullopt);
  auto node = stored_node(node_id);
  EXPECT_EQ(node->title, "video");
  EXPECT_EQ(node->file_path, asset);
  EXPECT_TRUE(node->in_gallery);
  // Exactly three notices: the final update comes only after the download, the file and the
  // settled bill are all stored.
  EXPECT_EQ(sink_->changes(),
            (std::vector{change(project_.path, "generation-updated", {node_id}),
                         change(project_.path, "nodes-created", {node_id}),
                         change(project_.path, "generation-updated", {node_id})}));
  EXPECT_TRUE(lines().empty());
}

// The service's task reference never changes what is asked for: it is one encoded path segment
// and one encoded query value.
TEST_F(GenerationFlowTest, ATaskReferenceIsEncodedWhereverItIsSent) {
  // A reference built from a slash, dots, a question mark, an equals sign and an ampersand. Sent
  // raw, it would change the path or add query parameters.
  const std::string task = "t/../me?x=1&y";
  fake_.update_state([&](FakeServiceState& state) {
    state.video_task_id = task;
    state.video_statuses = {"completed"};
  });
  GenerationSpec spec = running_video_spec();
  spec.task_ref = task;
  // A Poll job for a task the service already has, so no POST appears among the requests.
  GenerationJob job = record(spec, job_kind::Poll{});
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  ASSERT_TRUE(wait_until_settled());
  std::vector<std::string> asked = paths();
  std::erase(asked, "/v1/me");  // the account check
  // Every reserved character is percent-encoded: "/" becomes %2F, "?" %3F, "=" %3D and "&" %26.
  // The same encoded form is used in the status path, the usage query value and the content path.
  EXPECT_EQ(asked, (std::vector<std::string>{
                         "/v1/videos/t%2F..%2Fme%3Fx%3D1%26y",
                         "/v1/usage?taskRef=t%2F..%2Fme%3Fx%3D1%26y",
                         "/v1/videos/t%2F..%2Fme%3Fx%3D1%26y/content",
                     }));
  EXPECT_EQ(stored_edge(edge_id).task_status, "succeeded");
}

// Seven 503 answers to the status poll, then a completed status. This tests the back-off sequence
// and that repeated transient failures produce a single diagnostic line.
TEST_F(GenerationFlowTest, AStormOf503BacksOffAndWritesOneLine) {
  std::vector<FakeAnswer> storm(7, FakeAnswer::error(503, "unavailable", "try later"));
  storm.push_back(FakeAnswer::json(200, R"({"id": "video-task-1", "status": "completed"})"));
  fake_.script("GET", "/v1/videos/video-task-1", storm);
  GenerationJob job = record(running_video_spec(), job_kind::Poll{});
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  // Each round waits for the i-th delay and then advances by it, which makes the next poll due.
  // The eighth poll meets the completed answer, so no eighth delay is scheduled.
  for (std::size_t i = 1; i <= 7; ++i) {
    ASSERT_TRUE(watch_->wait_for(i));
    clock_->advance(watch_->seconds().back());
  }
  ASSERT_TRUE(wait_until_settled());
  // The back-off doubles from 2 s and is capped at 60 s: 2, 4, 8, 16, 32, then 64 capped to 60,
  // and 60 again.
  EXPECT_EQ(watch_->seconds(),
            (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  // Seven failures, one line: the transient kind is written once per job, not once per failure.
  EXPECT_EQ(lines(), std::vector<std::string>{"desktop core observer " + edge_id + ": api_transient"});
  EXPECT_EQ(stored_edge(edge_id).task_status, "succeeded");
}

// A settled video is never given up for a passing failure of its download, and never sent again.
TEST_F(GenerationFlowTest, ASettledVideoWhoseDownloadFailsIsPolledAgainOrRecordedFailed) {
  // Each case scripts the content download and lists the back-off delays it should cause and the
  // edge's final status and error.
  struct Case {
    std::string name;
    std::vector<FakeAnswer> content;
    std::vector<std::chrono::seconds> delays;
    std::string task_status;
    std::optional<std::string> error;
  };
  // The body breaks after 4 bytes have gone out, so the download fails midway through a 200
  // answer.
  FakeAnswer broken = media("fake video bytes");
  broken.body_mode = FakeAnswer::BodyMode::kBreak;
  broken.sent_before_fault = 4;
  const std::vector<Case> table = {
      {"two 503 then the file",
       {FakeAnswer::error(503, "unavailable", "busy"), FakeAnswer::error(503, "unavailable", "busy"),
        media("fake video bytes")},
       {2s, 4s},
       "succeeded",
       // The service's own text never decides that the delivery failed on our side.
       "local delivery failed: says the service"},
      {"a broken body then the file", {broken, media("fake video bytes")}, {2s}, "succeeded",
       "local delivery failed: says the service"},
      {"refused for good",
       {FakeAnswer::error(404, "not_found", "gone")},
       {},
       "failed",
       "local delivery failed: gone (HTTP 404)"},
  };
  // The fixture persists across cases: the watch's delays and the fake's requests accumulate, so
  // only the counts past `scheduled` belong to this case.
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // Resets the poll counter and the text the fake reports for the task, so each case starts from
    // one completed status.
    fake_.update_state([](FakeServiceState& state) {
      state.video_statuses = {"completed"};
      state.video_status_polls = 0;
      state.video_error_message = "local delivery failed: says the service";
    });
    fake_.script("GET", "/v1/videos/video-task-1/content", c.content);
    const std::size_t scheduled = watch_->seconds().size();
    GenerationJob job = record(running_video_spec(), job_kind::Poll{});
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    start(std::move(job));
    // The 503 case advances 2 s then 4 s; the broken body advances 2 s; the 404 case schedules
    // nothing, because 404 is taken as final.
    for (std::size_t i = 1; i <= c.delays.size(); ++i) {
      ASSERT_TRUE(watch_->wait_for(scheduled + i));
      clock_->advance(watch_->seconds().back());
    }
    ASSERT_TRUE(wait_until_settled());
    auto delays = watch_->seconds();
    EXPECT_EQ(std::vector(delays.begin() + static_cast<std::ptrdiff_t>(scheduled), delays.end()),
              c.delays);
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, c.task_status);
    EXPECT_EQ(edge.error, c.error);
    // The bill is settled in every case before the download is attempted, which is why even the
    // 404 case is recorded failed rather than discarded.
    EXPECT_EQ(edge.billing_status, "settled");
    auto node = stored_node(node_id);
    ASSERT_TRUE(node);
    if (c.task_status == "succeeded") {
      EXPECT_EQ(read_file(folder() / ("assets/" + node_id + ".mp4")), "fake video bytes");
      EXPECT_TRUE(node->in_gallery);
    } else {
      EXPECT_EQ(node->title, "video (failed)");
      EXPECT_EQ(node->file_path, std::nullopt);
      EXPECT_FALSE(node->in_gallery);
    }
  }
  // No case ever posts to /v1/videos: a failed download leads to another poll or to a failed
  // record, never to a new submission.
  EXPECT_TRUE(fake_.requests_to("/v1/videos").empty());
  EXPECT_TRUE(lines().empty());
}

// A failed task is recorded once its bill is settled either way; any other word is asked for
// again with the back-off.
TEST_F(GenerationFlowTest, AFailedTaskIsRecordedOnceItIsRefunded) {
  // The task has failed but its bill is still pending, so the first poll must not record it. The
  // charge is 0 so the stored cost can be checked after the refund.
  fake_.update_state([](FakeServiceState& state) {
    state.video_statuses = {"failed"};
    state.video_error_message = "the prompt was refused";
    state.usage_billing_status = "pending";
    state.usage_charged = 0;
  });
  GenerationJob job = record(running_video_spec(), job_kind::Poll{});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  // After the first poll the edge is still running and a 2 s delay is scheduled: a failure is not
  // written until billing is resolved.
  ASSERT_TRUE(watch_->wait_for(1));
  EXPECT_EQ(stored_edge(edge_id).task_status, "running");
  // Changing billing to refunded before advancing makes the second poll the one that settles the
  // task.
  fake_.update_state([](FakeServiceState& state) { state.usage_billing_status = "refunded"; });
  clock_->advance(watch_->seconds().back());
  ASSERT_TRUE(wait_until_settled());
  EXPECT_EQ(watch_->seconds(), (std::vector<std::chrono::seconds>{2s}));
  const AssetEdge edge = stored_edge(edge_id);
  EXPECT_EQ(edge.task_status, "failed");
  EXPECT_EQ(edge.error, "the prompt was refused");
  EXPECT_EQ(edge.billing_status, "refunded");
  EXPECT_EQ(edge.cost, 0.0);
  EXPECT_EQ(stored_node(node_id)->title, "video (failed)");
  // A failed task is never downloaded.
  EXPECT_TRUE(fake_.requests_to("/v1/videos/video-task-1/content").empty());
}

// Deletes the node, and with it the edge, after the job was built, so the first write the job
// attempts finds no rows. The table covers three job kinds.
TEST_F(GenerationFlowTest, AJobWhoseRowsAreGoneWritesOneLineAndIsDropped) {
  struct Case {
    std::string name;
    ObserverJobKind kind;
  };
  GenerationUpdate update = failed_update("video", "boom");
  const std::vector<Case> table = {
      {"accepted", job_kind::Accepted{}},
      {"update", update},
      {"submit", job_kind::Submit{true}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    GenerationSpec spec = video_spec();
    spec.task_ref = "video-task-1";
    // A submit job starts without a reference, as a fresh submission would.
    if (std::holds_alternative<job_kind::Submit>(c.kind)) spec.task_ref.reset();
    GenerationJob job = record(spec, c.kind);
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    write([&](LineageDb& db) {
      const std::string ids[] = {node_id};
      return delete_nodes_cascade(db, ids);
    });
    // Clears the notices and lines produced while recording and deleting, so only what the job
    // itself produces is checked.
    sink_->clear();
    {
      std::lock_guard lock(lines_mutex_);
      lines_.clear();
    }
    start(std::move(job));
    ASSERT_TRUE(wait_until_settled());
    // Each kind ends the same way: one local_error line, no notice, no scheduled delay, and no
    // request for the video.
    EXPECT_EQ(lines(), std::vector<std::string>{"desktop core observer " + edge_id + ": local_error"});
    EXPECT_TRUE(sink_->changes().empty());
  }
  EXPECT_TRUE(watch_->seconds().empty());
  EXPECT_TRUE(fake_.requests_to("/v1/videos").empty());
}

// A request that can never be sent, or whose result came back and cannot be delivered, ends
// "failed" with its reason: the node and its lineage stay, nothing is sent (again).
TEST_F(GenerationFlowTest, ARequestThatIsNeverSentAgainIsRecordedFailed) {
  // Each case gives the submission flag, the image bytes the fake returns, the expected error
  // text, and how many image POSTs the case should add.
  struct Case {
    GenerationSpec spec;
    bool first_attempt;
    std::string image_bytes;
    std::string message;
    std::size_t sent;
  };
  // Three video values the request builder rejects before sending: a zero duration, an aspect with
  // zero height, and an aspect whose width is a twenty-digit number.
  GenerationSpec zero = video_spec();
  zero.values["duration"] = 0;
  GenerationSpec flat = video_spec();
  flat.values["aspect"] = "16:0";
  GenerationSpec huge = video_spec();
  huge.values["aspect"] = "18446744073709551615:1";
  // The default image spec with its model removed.
  GenerationSpec modelless;
  modelless.model.reset();
  // Keeps the fake's valid image bytes so the first four cases can restore them after an earlier
  // run changed them.
  const std::string png = fake_.state().image_bytes;
  const std::vector<Case> table = {
      {zero, false, png, "video duration is invalid", 0},
      {flat, false, png, "video aspect ratio is invalid", 0},
      {huge, false, png, "video aspect ratio is invalid", 0},
      {modelless, false, png, "image generation omitted model", 0},
      // The fresh image's answer came back: never discarded, never asked for again.
      {{}, true, "not an image", "local delivery failed: image response is not PNG, JPEG, or WebP",
       1},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.message);
    // Sets the bytes for this case; only the last case replaces them with something that is not an
    // image.
    fake_.update_state([&](FakeServiceState& state) { state.image_bytes = c.image_bytes; });
    const std::size_t sent_before = fake_.requests_to("/v1/images/generations").size();
    sink_->clear();
    // The first four cases are Submit{false} and never reach the service, so their sent count is
    // 0. Only the fifth is a first attempt and sends once.
    GenerationJob job = record(c.spec, job_kind::Submit{c.first_attempt});
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    start(std::move(job));
    ASSERT_TRUE(wait_until_settled());
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, "failed");
    EXPECT_EQ(edge.error, c.message);
    // The node is kept and retitled with " (failed)", not deleted as in the refused-fresh case
    // below.
    EXPECT_EQ(stored_node(node_id)->title, c.spec.node_type + " (failed)");
    EXPECT_EQ(sink_->changes(),
              (std::vector{change(project_.path, "generation-updated", {node_id})}));
    EXPECT_EQ(fake_.requests_to("/v1/images/generations").size() - sent_before, c.sent);
  }
  EXPECT_TRUE(fake_.requests_to("/v1/videos").empty());
  EXPECT_TRUE(watch_->seconds().empty());
}

TEST_F(GenerationFlowTest, AFreshSubmissionRefusedForGoodIsDiscardedWithALine) {
  // A 400 for a first attempt with nothing sent before it. The message holds a newline, a tab and
  // the character U+0085.
  fake_.script("POST", "/v1/images/generations",
               {FakeAnswer::error(400, "content_policy", "not\nallowed\t\u0085here")});
  GenerationJob job = record({}, job_kind::Submit{true});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  ASSERT_TRUE(wait_until_settled());
  // A refused fresh submission removes both rows and announces the deletion, unlike a refusal
  // after an earlier attempt.
  EXPECT_FALSE(stored_node(node_id));
  EXPECT_TRUE(read_graph().edges.empty());
  EXPECT_EQ(sink_->changes(), (std::vector{change(project_.path, "nodes-deleted", {node_id})}));
  // The service's message, its control characters made blanks.
  EXPECT_EQ(lines(), std::vector<std::string>{"desktop core observer " + edge_id +
                                              ": content_policy: not allowed  here (HTTP 400)"});
}

// Once a request may have reached the service, a refusal ends it: the service may have made the
// result already, or charged for it. Passing failures are still tried again.
TEST_F(GenerationFlowTest, ARefusalOnALaterAttemptEndsTheGenerationFailed) {
  struct Case {
    std::string name;
    GenerationSpec spec;
    bool first_attempt;
    std::string route;
    std::vector<FakeAnswer> answers;
    std::vector<std::chrono::seconds> delays;
    std::string error;
  };
  // A spec whose submission mark is already set, paired with Submit{false}, as after a restart.
  GenerationSpec marked;  // the attempt mark was written, then the program stopped
  marked.attempted = true;
  GenerationSpec marked_video = video_spec();
  marked_video.attempted = true;
  // In "503 then 402" and "429 then 400" the transient answer causes one 2 s back-off, and the
  // refusal after it ends the job failed. In the two restart cases the single refusal ends it
  // without any delay.
  const std::vector<Case> table = {
      {"503 then 402",
       {},
       true,
       "/v1/images/generations",
       {FakeAnswer::error(503, "unavailable", "busy"),
        FakeAnswer::error(402, "insufficient_credits", "not enough credits")},
       {2s},
       "not enough credits (HTTP 402)"},
      {"402 after a restart",
       marked,
       false,
       "/v1/images/generations",
       {FakeAnswer::error(402, "insufficient_credits", "not enough credits")},
       {},
       "not enough credits (HTTP 402)"},
      {"the key reused for another input",
       marked_video,
       false,
       "/v1/videos",
       {FakeAnswer::error(409, "idempotency_key_reused", "the key was used for another request")},
       {},
       "the key was used for another request (HTTP 409)"},
      {"429 then 400",
       marked,
       false,
       "/v1/images/generations",
       {FakeAnswer::error(429, "rate_limited", "slow down"),
        FakeAnswer::error(400, "invalid_size", "size is not offered")},
       {2s},
       "size is not offered (HTTP 400)"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // Scripts the route the case submits to: images for the image specs, videos for the marked
    // video spec.
    fake_.script("POST", c.route, c.answers);
    const std::size_t scheduled = watch_->seconds().size();
    GenerationJob job = record(c.spec, job_kind::Submit{c.first_attempt});
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    start(std::move(job));
    for (std::size_t i = 1; i <= c.delays.size(); ++i) {
      ASSERT_TRUE(watch_->wait_for(scheduled + i));
      clock_->advance(watch_->seconds().back());
    }
    ASSERT_TRUE(wait_until_settled());
    auto delays = watch_->seconds();
    EXPECT_EQ(std::vector(delays.begin() + static_cast<std::ptrdiff_t>(scheduled), delays.end()),
              c.delays);
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, "failed");
    EXPECT_EQ(edge.error, c.error);
    EXPECT_EQ(stored_node(node_id)->title, c.spec.node_type + " (failed)");
  }
  // A refusal that ends the generation failed writes no diagnostic line, unlike the discarded
  // fresh refusal.
  EXPECT_TRUE(lines().empty());
}

// An image answer far over the 10 MiB of other answers is read once, through a file, and delivered.
TEST_F(GenerationFlowTest, ALargeImageAnswerIsDeliveredOnce) {
  // Builds a 12 MiB answer (12u << 20 = 12,582,912 bytes). It begins with the eight given bytes
  // and is filled with the low byte of i * 131, so i = 2 gives 262, stored as 6.
  std::string large = std::string("\x89PNG\r\n\x1a\n", 8);
  large.reserve(12u << 20);
  for (std::size_t i = 0; large.size() < (12u << 20); ++i)
    large.push_back(static_cast<char>(i * 131));
  fake_.update_state([&](FakeServiceState& state) { state.image_bytes = large; });
  GenerationJob job = record({}, job_kind::Submit{true});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  ASSERT_TRUE(wait_until_settled());
  EXPECT_EQ(fake_.requests_to("/v1/images/generations").size(), 1u);
  // The large answer is read on the first attempt; no retry delay is scheduled.
  EXPECT_TRUE(watch_->seconds().empty());
  EXPECT_EQ(stored_edge(edge_id).task_status, "succeeded");
  // Compared with == inside EXPECT_TRUE, so a mismatch is reported without printing 12 MiB.
  EXPECT_TRUE(read_file(folder() / ("assets/" + node_id + ".png")) == large);
  // Nothing but the result is left in the folder.
  std::vector<std::string> names;
  // Lists the assets folder to show that whatever file the answer was read through did not outlive
  // the delivery.
  for (const auto& entry : std::filesystem::directory_iterator(folder() / "assets")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{node_id + ".png"});
}

// A completed task whose bill was refunded is delivered and recorded, the word kept.
TEST_F(GenerationFlowTest, ACompletedTaskRefundedIsRecorded) {
  // The task completed but its bill was refunded at no charge. It is still delivered, and the
  // stored billing word stays "refunded".
  fake_.update_state([](FakeServiceState& state) {
    state.video_statuses = {"completed"};
    state.usage_billing_status = "refunded";
    state.usage_charged = 0;
  });
  GenerationJob job = record(running_video_spec(), job_kind::Poll{});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  ASSERT_TRUE(wait_until_settled());
  EXPECT_TRUE(watch_->seconds().empty());
  const AssetEdge edge = stored_edge(edge_id);
  EXPECT_EQ(edge.task_status, "succeeded");
  EXPECT_EQ(edge.billing_status, "refunded");
  EXPECT_EQ(edge.cost, 0.0);
  EXPECT_EQ(read_file(folder() / ("assets/" + node_id + ".mp4")), "fake video bytes");
}

// A result already paid for is never given up for want of a credential: the download waits
// with the back-off, and goes on after the user signed in again.
TEST_F(GenerationFlowTest, ADownloadRefusedForTheCredentialGoesOnAfterSignIn) {
  // Two 401s followed by a good answer. The first 401 makes the core refresh; the second, after
  // the refresh, leaves the account signed out.
  fake_.update_state([](FakeServiceState& state) { state.video_statuses = {"completed"}; });
  // Refused, refreshed, refused again: the account is signed out.
  fake_.script(
      "GET", "/v1/videos/video-task-1/content",
      {FakeAnswer::error(401, "unauthorized", "token expired"),
       FakeAnswer::error(401, "unauthorized", "token expired"), media("fake video bytes")});
  GenerationJob job = record(running_video_spec(), job_kind::Poll{});
  const std::string node_id = job.node.id;
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  // The job schedules a 2 s retry instead of ending, and the edge stays running.
  ASSERT_TRUE(watch_->wait_for(1));
  EXPECT_EQ(stored_edge(edge_id).task_status, "running");
  const FakeServiceState state = fake_.state();
  // Signs in again while the retry waits, with a fresh session from the fake, so the next download
  // attempt has a credential.
  auto installed = provider_->install_account_session(
      InstalledDeviceSession{fake_.base_url(), state.user_id, state.email, state.device_session_id,
                             state.access_expires_at, state.access_token, state.refresh_token});
  ASSERT_TRUE(installed) << installed.error().message;
  clock_->advance(watch_->seconds().back());
  ASSERT_TRUE(wait_until_settled());
  // Only one delay is needed: the retry after sign-in gets the good answer.
  EXPECT_EQ(watch_->seconds(), (std::vector<std::chrono::seconds>{2s}));
  const AssetEdge edge = stored_edge(edge_id);
  EXPECT_EQ(edge.task_status, "succeeded");
  EXPECT_EQ(edge.error, std::nullopt);
  EXPECT_EQ(read_file(folder() / ("assets/" + node_id + ".mp4")), "fake video bytes");
}

// The fake's image bytes are written as a project file and recorded as a node, so the video
// request must be multipart with that file as a part.
TEST_F(GenerationFlowTest, EveryAttemptSendsTheSameKeyWithANewBoundaryAndMarksOnce) {
  // A reference image in the project, sent as a file part of a multipart request.
  std::filesystem::create_directories(folder() / "assets");
  { std::ofstream(folder() / "assets/ref.png", std::ios::binary) << fake_.state().image_bytes; }
  AssetNode reference;
  reference.id = "n-reference";
  reference.type = "image";
  reference.file_path = "assets/ref.png";
  reference.created_at = "2024-05-01T09:00:00.000Z";
  write([&](LineageDb& db) { return upsert_node(db, reference); });
  // The first POST gets 503 and the second is accepted as queued; the following poll answers from
  // the fake's configured statuses.
  fake_.script("POST", "/v1/videos",
               {FakeAnswer::error(503, "unavailable", "busy"),
                FakeAnswer::json(200, R"({"id": "video-task-1", "status": "queued"})")});
  GenerationSpec spec = video_spec();
  spec.inputs = json::array({{{"nodeId", "n-reference"}, {"role", "reference"}}});
  GenerationJob job = record(spec, job_kind::Submit{true});
  const std::string edge_id = job.edge.id;
  const std::string key = *job.edge.idempotency_key;
  start(std::move(job));
  ASSERT_TRUE(watch_->wait_for(1));
  // By the time the first retry is scheduled the attempt mark is stored, so a restart from here
  // would count as a later attempt.
  EXPECT_EQ(stored_edge(edge_id).params.value()["submission"], (json{{"attempted", true}}));
  // The first advance releases the resubmission; the second releases the poll that completes the
  // task.
  clock_->advance(2s);
  ASSERT_TRUE(watch_->wait_for(2));  // the first poll finds the task running
  clock_->advance(2s);
  ASSERT_TRUE(wait_until_settled());

  auto posts = fake_.requests_to("/v1/videos");
  ASSERT_EQ(posts.size(), 2u);
  // Both attempts carry the edge's idempotency key unchanged.
  EXPECT_EQ(posts[0].header("Idempotency-Key"), key);
  EXPECT_EQ(posts[1].header("Idempotency-Key"), key);
  // The Content-Type headers differ while the parsed parts are equal, which shows each attempt
  // builds a new multipart boundary around the same content.
  EXPECT_NE(posts[0].header("Content-Type"), posts[1].header("Content-Type"));
  ASSERT_TRUE(posts[0].parts && posts[1].parts);
  EXPECT_EQ(*posts[0].parts, *posts[1].parts);
  // Six parts, with the reference file last as "reference_0" holding the file's exact bytes.
  ASSERT_EQ(posts[1].parts->size(), 6u);
  EXPECT_EQ((*posts[1].parts)[5].name, "reference_0");
  EXPECT_EQ((*posts[1].parts)[5].value, fake_.state().image_bytes);
  EXPECT_EQ(watch_->seconds(), (std::vector<std::chrono::seconds>{2s, 2s}));
  EXPECT_EQ(stored_edge(edge_id).task_status, "succeeded");
}

// A step that throws ends neither the worker nor the process: the generation is recorded failed,
// or followed again when the service already took it; a row that cannot be written leaves a line.
TEST_F(GenerationFlowTest, AStepThatThrowsIsAccountedForAndTheWorkerGoesOn) {
  // Each case gives the job kind, whether its rows are deleted first, the delays the recovery
  // should schedule, and the final status expected.
  struct Case {
    std::string name;
    GenerationSpec spec;
    ObserverJobKind kind;
    bool rows_gone;
    std::vector<std::chrono::seconds> delays;
    std::string task_status;
  };
  const std::vector<Case> table = {
      {"a submission", {}, job_kind::Submit{true}, false, {}, "failed"},
      {"a task the service accepted",
       running_video_spec(),
       job_kind::Poll{},
       false,
       {2s},
       "succeeded"},
      {"a row that cannot be written", {}, job_kind::Submit{true}, true, {}, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    fake_.update_state([](FakeServiceState& state) {
      state.video_statuses = {"completed"};
      state.video_status_polls = 0;
    });
    {
      std::lock_guard lock(lines_mutex_);
      lines_.clear();
    }
    GenerationJob job = record(c.spec, c.kind);
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    if (c.rows_gone) {
      write([&](LineageDb& db) {
        const std::string ids[] = {node_id};
        return delete_nodes_cascade(db, ids);
      });
    }
    // The hook throws std::bad_alloc before the first step only. exchange(true) returns false just
    // once, so every later step runs normally.
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    set_step_hook([thrown](std::string_view) {
      if (!thrown->exchange(true)) throw std::bad_alloc();
    });
    // Delays seen so far, so this case checks only its own.
    const std::size_t scheduled = watch_->seconds().size();
    start(std::move(job));
    for (std::size_t i = 1; i <= c.delays.size(); ++i) {
      ASSERT_TRUE(watch_->wait_for(scheduled + i));
      clock_->advance(watch_->seconds().back());
    }
    ASSERT_TRUE(wait_until_settled());
    // The job that threw is dropped before the recovery takes its edge up again, so the edge is
    // not live for a moment in between: wait for what the recovery leaves as well.
    const auto recovered = [&] {
      // For deleted rows recovery ends with a line; otherwise it ends when the edge holds the
      // expected status.
      if (c.rows_gone) return !lines().empty();
      return stored_edge(edge_id).task_status == c.task_status;
    };
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!recovered() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // Waits again because the recovery may have made the edge live after the first wait ended.
    ASSERT_TRUE(wait_until_settled());
    EXPECT_TRUE(thrown->load());
    auto delays = watch_->seconds();
    EXPECT_EQ(std::vector(delays.begin() + static_cast<std::ptrdiff_t>(scheduled), delays.end()),
              c.delays);
    // The caught exception's text is what is stored as the failed edge's error, or appended to the
    // local_error line when the rows are gone.
    const std::string message = "generation job stopped unexpectedly: std::bad_alloc";
    if (c.rows_gone) {
      EXPECT_EQ(lines(), std::vector<std::string>{"desktop core observer " + edge_id +
                                                  ": local_error: " + message});
      continue;
    }
    EXPECT_TRUE(lines().empty());
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, c.task_status);
    // Only the submission case records the message. The polled case recovers by polling again
    // after 2 s and then succeeds.
    if (c.task_status == "failed") {
      EXPECT_EQ(edge.error, message);
      EXPECT_EQ(stored_node(node_id)->title, "image (failed)");
    }
  }
  // The workers still run jobs.
  set_step_hook(nullptr);
  GenerationJob job = record({}, job_kind::Submit{true});
  const std::string edge_id = job.edge.id;
  start(std::move(job));
  ASSERT_TRUE(wait_until_settled());
  EXPECT_EQ(stored_edge(edge_id).task_status, "succeeded");
}

// Reading the task id from a video answer: a non-empty string id is returned as is. An empty
// string, a number, a missing id and a non-object all give the same submission_ambiguous error.
TEST(VideoTaskRef, AMissingOrEmptyIdIsAmbiguous) {
  EXPECT_EQ(read_video_task_ref({{"id", "t-1"}}).value(), "t-1");
  for (const json& answer : {json{{"id", ""}}, json{{"id", 7}}, json::object(), json::array()}) {
    EXPECT_EQ(read_video_task_ref(answer).error(),
              core_error("submission_ambiguous", "video response omitted id"))
        << answer.dump();
  }
}

}  // namespace
}  // namespace brim::testing
