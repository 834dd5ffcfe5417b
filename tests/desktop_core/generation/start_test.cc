// Starting a generation: what it records, the limit of 32 in flight, the requests it refuses
// before recording anything, and what it hands to the observer.
#include "desktop_core/generation/start.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "desktop_core/generation/generation_fixture.h"
#include "desktop_core/graph/deletion.h"
#include "desktop_core/graph/nodes.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::GenerationTest;
using testing::SeededEdge;

class GenerationStartTest : public GenerationTest {
 protected:
  CoreGenerateRequest image_request(const std::string& project) {
    CoreGenerateRequest request;
    request.project_id = project;
    request.capability = "image.generate";
    request.provider = "acme";
    request.values = json{{"prompt", "a cat"}};
    return request;
  }
};

TEST_F(GenerationStartTest, RecordsAPendingNodeAndEdgeAndQueuesItsFirstSubmission) {
  sign_in();
  const std::string project = open_project();
  auto parent = create_origin_node(*core_, project, "text", std::nullopt, "a cat", 400, 300);
  ASSERT_TRUE(parent) << parent.error().message;
  events_->take();

  CoreGenerateRequest request = image_request(project);
  request.values = json::object();
  request.inputs = {{parent->id, "prompt"}};
  auto started = create_generation(core_, request);
  ASSERT_TRUE(started) << started.error().message;
  const std::string node_id = started->at("nodeId").get<std::string>();
  const std::string edge_id = started->at("edgeId").get<std::string>();
  EXPECT_EQ(::brim::json::to_compact(*started),
            R"({"edgeId":")" + edge_id + R"(","nodeId":")" + node_id +
                R"(","submissionPending":true,"taskStatus":null})");
  // The start itself announces nothing.
  EXPECT_TRUE(events_->take().empty());
  // The core knows of the new generation at once: its parent cannot be deleted under it.
  auto deleted = delete_node_with_descendants(*core_, project, parent->id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, "generation_in_flight");

  const ProjectGraph graph = graph_of(project);
  ASSERT_EQ(graph.nodes.size(), 2u);
  ASSERT_EQ(graph.edges.size(), 1u);
  const AssetNode& node = graph.nodes[1];
  const AssetEdge& edge = graph.edges[0];
  EXPECT_EQ(node.id, node_id);
  EXPECT_TRUE(node.id.starts_with("n-"));
  EXPECT_EQ(node.type, "image");
  EXPECT_EQ(node.title, "image (generating...)");
  EXPECT_EQ(node.file_path, std::nullopt);
  EXPECT_EQ(node.pos_x, 680.0);
  EXPECT_EQ(node.pos_y, 300.0);
  EXPECT_FALSE(node.in_gallery);
  EXPECT_EQ(edge.id, edge_id);
  EXPECT_TRUE(edge.id.starts_with("e-"));
  EXPECT_EQ(edge.parent_node_ids, std::vector<std::string>{parent->id});
  EXPECT_EQ(edge.child_node_id, node_id);
  EXPECT_EQ(edge.capability, "image.generate");
  EXPECT_EQ(edge.provider, "acme");
  EXPECT_EQ(edge.model, "pix-1");  // the request named none
  EXPECT_EQ(edge.params.text(), R"({"inputs":[{"nodeId":")" + parent->id +
                                    R"(","role":"prompt"}],"values":{"prompt":"a cat"}})");
  EXPECT_EQ(edge.task_status, std::nullopt);
  EXPECT_EQ(edge.task_ref, std::nullopt);
  ASSERT_TRUE(edge.idempotency_key);
  EXPECT_TRUE(edge.idempotency_key->starts_with("gen-"));
  EXPECT_EQ(edge.owner_account_id, fake_.state().user_id);
  EXPECT_EQ(edge.created_at, node.created_at);

  // One first submission, carrying everything it needs, on its own connection and hold.
  auto queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  GenerationJob& job = *queued[0];
  EXPECT_EQ(job.node, node);
  EXPECT_EQ(job.edge, edge);
  ASSERT_TRUE(std::holds_alternative<job_kind::Submit>(job.kind));
  EXPECT_TRUE(std::get<job_kind::Submit>(job.kind).first_attempt);
  EXPECT_EQ(job.project_id, project);
  EXPECT_EQ(job.db.project_dir(), std::filesystem::path(project));
  ASSERT_TRUE(job.project_lock);
  EXPECT_EQ(job.project_lock.kind(), HoldKind::kGeneration);
  const auto gate = core_->state().with_locked(
      [](std::optional<ActiveProject>& active) { return active->db.write_gate(); });
  ASSERT_TRUE(gate && *gate);
  EXPECT_EQ(job.write_gate(), *gate);
  ASSERT_TRUE(job.inputs);
  EXPECT_TRUE(job.inputs->empty());  // a text input sends no file
  ASSERT_TRUE(job.credential);
  EXPECT_EQ(job.credential->user_id, fake_.state().user_id);
  EXPECT_EQ(job.attempts, 0u);
  EXPECT_TRUE(core_->live_edges().contains({project, edge_id}));
  drop_taken();
  EXPECT_FALSE(core_->live_edges().contains({project, edge_id}));
}

TEST_F(GenerationStartTest, ThirtyOneInFlightAcceptOneMoreAndThirtyTwoRefuse) {
  sign_in();
  const std::string project = open_project();
  std::vector<SeededEdge> seeded;
  for (int i = 0; i < 31; ++i) {
    const std::string id = fmt::format("e-{:02}", i);
    if (i % 3 == 0) seeded.push_back({id, "queued", "t-" + id, "gen-" + id});
    if (i % 3 == 1) seeded.push_back({id, "running", std::nullopt, "gen-" + id});
    if (i % 3 == 2) seeded.push_back({id, std::nullopt, std::nullopt, "gen-" + id});
  }
  // None of these counts: other task states, a status in another letter case, and an edge with
  // neither task status nor idempotency key.
  seeded.push_back({"e-done", "succeeded", "t-done", "gen-done"});
  seeded.push_back({"e-failed", "failed", std::nullopt, "gen-failed"});
  seeded.push_back({"e-case", "Running", "t-case", "gen-case"});
  seeded.push_back({"e-plain", std::nullopt, std::nullopt, std::nullopt});
  testing::seed_edges(project, seeded);

  auto accepted = create_generation(core_, image_request(project));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(take_queued().size(), 1u);
  const std::size_t nodes = graph_of(project).nodes.size();

  const CoreError capacity{"generation_capacity", "too many local generations are pending"};
  EXPECT_EQ(create_generation(core_, image_request(project)).error(), capacity);
  // The limit is checked before the request: one that would fail validation gets it too.
  CoreGenerateRequest unknown = image_request(project);
  unknown.capability = "image.unknown";
  EXPECT_EQ(create_generation(core_, unknown).error(), capacity);
  EXPECT_EQ(graph_of(project).nodes.size(), nodes);
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(GenerationStartTest, RefusesBeforeRecordingWhenTheAccountOrTheProjectDoesNotFit) {
  const std::string project = open_project();
  EXPECT_EQ(create_generation(core_, image_request(project)).error(),
            (CoreError{"not_authenticated", "account operation requires an account credential"}));
  // Signed out: not even the catalog was asked for.
  EXPECT_TRUE(fake_.requests_to("/v1/catalog").empty());

  sign_in();
  EXPECT_EQ(create_generation(core_, image_request("")).error().code, "project_mismatch");
  EXPECT_EQ(create_generation(core_, image_request(project + "/")).error().code,
            "project_mismatch");
  ASSERT_TRUE(close_active_project(*core_));
  EXPECT_EQ(create_generation(core_, image_request(project)).error().code, "no_active_project");
  EXPECT_TRUE(graph_of(project).nodes.empty());
  EXPECT_TRUE(take_queued().empty());
  EXPECT_TRUE(core_->live_edges().snapshot().empty());
}

// A request that passes the catalog's checks but that the submission could never send is refused
// by the start, and nothing is recorded; the size arithmetic never overflows.
TEST_F(GenerationStartTest, RefusesAVideoThatCouldNeverBeSent) {
  sign_in();
  const std::string project = open_project();
  const auto video = [&](json values) {
    CoreGenerateRequest request;
    request.project_id = project;
    request.capability = "video.generate";
    request.provider = "acme";
    values["prompt"] = "waves";
    request.values = std::move(values);
    return request;
  };
  const CoreError duration{"invalid_request", "video duration is invalid"};
  const CoreError aspect{"invalid_request", "video aspect ratio is invalid"};
  const std::vector<std::pair<json, CoreError>> refused = {
      {json{{"duration", 2.5}}, duration},
      {json{{"duration", -3}}, duration},
      {json{{"duration", 0}}, duration},
      {json{{"resolution", "1080p"}, {"aspect", "16/9"}}, aspect},
      {json{{"resolution", "1080p"}, {"aspect", "0:9"}}, aspect},
      // The long side would not fit in 64 bits.
      {json{{"resolution", "4k"}, {"aspect", "18446744073709551615:1"}}, aspect},
      {json{{"resolution", "4k"}, {"aspect", "9223372036854775807:2"}}, aspect},
  };
  for (const auto& [values, error] : refused) {
    SCOPED_TRACE(values.dump());
    auto started = create_generation(core_, video(values));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), error);
  }
  EXPECT_TRUE(graph_of(project).nodes.empty());
  EXPECT_TRUE(take_queued().empty());
  EXPECT_TRUE(core_->live_edges().snapshot().empty());

  // The same values in a form the submission sends are accepted.
  auto started = create_generation(
      core_, video(json{{"duration", 8}, {"resolution", "1080p"}, {"aspect", "16:9"}}));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(take_queued().size(), 1u);
}

// An image request without a text prompt could never be sent: the start refuses it with the
// service client's own text, before anything is recorded, also where the catalog makes the
// prompt optional.
TEST_F(GenerationStartTest, RefusesAnImageWithoutAPrompt) {
  fake_.script("GET", "/v1/catalog", {testing::FakeAnswer::json(200, R"({"version":"1",
    "capabilities":[{"id":"image.generate","label":"Image","output":"image","providers":[
      {"provider":"acme","model":"pix-1","label":"Pix","creditsPerCall":1,
       "inputs":[{"role":"prompt","type":"text","min":0,"max":1}],
       "params":[{"key":"size","type":"string"}]}]}]})")});
  sign_in();
  const std::string project = open_project();
  for (const json& values : {json::object(), json{{"size", "1024x1024"}}}) {
    SCOPED_TRACE(values.dump());
    CoreGenerateRequest request = image_request(project);
    request.values = values;
    auto started = create_generation(core_, request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (CoreError{"invalid_request", "image prompt is required"}));
  }
  EXPECT_TRUE(graph_of(project).nodes.empty());
  EXPECT_TRUE(take_queued().empty());
  EXPECT_TRUE(core_->live_edges().snapshot().empty());
}

// Without the observer the start fails, and what it recorded stays pending for the next opening.
TEST_F(GenerationStartTest, AGoneObserverLeavesThePendingGenerationForTheNextOpening) {
  sign_in();
  const std::string project = open_project();
  jobs_ = Receiver<WorkerJob>();  // the workers are gone: the queue is closed
  EXPECT_EQ(create_generation(core_, image_request(project)).error(),
            (CoreError{"core_unavailable", "generation observer is unavailable"}));
  const ProjectGraph graph = graph_of(project);
  ASSERT_EQ(graph.edges.size(), 1u);
  EXPECT_TRUE(graph.edges[0].idempotency_key);
  EXPECT_EQ(graph.edges[0].task_status, std::nullopt);
  // The dropped job gave its edge up.
  EXPECT_TRUE(core_->live_edges().snapshot().empty());
}

}  // namespace
}  // namespace brim
