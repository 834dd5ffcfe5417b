// Taking pending generations up again when their project is opened, and the owner check that
// decides under which account they go on.
#include "desktop_core/generation/resume.h"

#include <gtest/gtest.h>

#include "desktop_core/generation/generation_fixture.h"
#include "desktop_core/generation/owner.h"
#include "desktop_core/generation/start.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::GenerationTest;
using testing::SeededEdge;

class ResumeTest : public GenerationTest {
 protected:
  // Closes the open project and opens `project` again, which runs the resume.
  void reopen(const std::string& project) {
    ASSERT_TRUE(close_active_project(*core_));
    auto opened = open_project_at(core_, project);
    ASSERT_TRUE(opened) << opened.error().message;
  }

  std::vector<std::string> edge_ids(const std::vector<GenerationJob*>& jobs) {
    std::vector<std::string> out;
    for (const auto* job : jobs) out.push_back(job->edge.id);
    return out;
  }
};

TEST_F(ResumeTest, QueuesOneJobPerPendingEdgeInCreationOrder) {
  const std::string project = open_project();
  testing::seed_edges(project, {
                                   {"e-run-ref", "running", "t-1", "gen-1"},
                                   {"e-run-noref", "running", std::nullopt, "gen-2"},
                                   {"e-queued-ref", "queued", "t-3", std::nullopt},
                                   {"e-waiting", std::nullopt, std::nullopt, "gen-4"},
                                   {"e-case", "Running", "t-5", "gen-5"},
                                   {"e-done", "succeeded", "t-6", "gen-6"},
                                   {"e-failed", "failed", std::nullopt, "gen-7"},
                                   {"e-plain", std::nullopt, std::nullopt, std::nullopt},
                                   {"e-orphan", "running", "t-9", "gen-9"},
                                   {"e-live", "running", "t-10", "gen-10"},
                               });
  // A pending edge whose child node is gone.
  {
    auto db = open_lineage_db(project);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->database().execute_batch(
        "PRAGMA foreign_keys=OFF; DELETE FROM node WHERE id = 'n-e-orphan';"));
  }
  // An edge whose job is alive in this process already.
  auto held = core_->live_edges().add(project, "e-live");
  ASSERT_TRUE(held);

  reopen(project);
  auto queued = take_queued();
  EXPECT_EQ(edge_ids(queued),
            (std::vector<std::string>{"e-run-ref", "e-run-noref", "e-queued-ref", "e-waiting"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"desktop core observer e-orphan: recovery_failed"});
  ASSERT_EQ(queued.size(), 4u);
  const auto gate = core_->state().with_locked(
      [](std::optional<ActiveProject>& active) { return active->db.write_gate(); });
  ASSERT_TRUE(gate && *gate);
  const bool polls[] = {true, false, true, false};
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const GenerationJob& job = *queued[i];
    SCOPED_TRACE(job.edge.id);
    if (polls[i]) {
      EXPECT_TRUE(std::holds_alternative<job_kind::Poll>(job.kind));
    } else {
      ASSERT_TRUE(std::holds_alternative<job_kind::Submit>(job.kind));
      EXPECT_FALSE(std::get<job_kind::Submit>(job.kind).first_attempt);
    }
    EXPECT_EQ(job.node.id, "n-" + job.edge.id);
    EXPECT_EQ(job.project_id, project);
    EXPECT_EQ(job.write_gate(), *gate);
    EXPECT_EQ(job.project_lock.kind(), HoldKind::kGeneration);
    EXPECT_EQ(job.inputs, std::nullopt);
    EXPECT_EQ(job.credential, std::nullopt);
    EXPECT_EQ(job.attempts, 0u);
    EXPECT_TRUE(core_->live_edges().contains({project, job.edge.id}));
  }
  // Nothing in the database changed.
  EXPECT_EQ(graph_of(project).edges.size(), 10u);
}

// Opening a project removes what deliveries stopped by a crash left in "assets/": the temporary
// files of nodes without a job. A job's own, an import's and anything else stay.
TEST_F(ResumeTest, OpeningRemovesTheTemporaryFilesOfDeliveriesThatStopped) {
  const std::string project = open_project();
  testing::seed_edges(project, {
                                   {"e-pending", "running", "t-1", "gen-1"},
                                   {"e-live", "running", "t-2", "gen-2"},
                               });
  auto held = core_->live_edges().add(project, "e-live");
  ASSERT_TRUE(held);
  const std::filesystem::path assets = std::filesystem::path(project) / "assets";
  std::filesystem::create_directories(assets);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::string> gone = {
      ".n-e-pending." + uuid + ".tmp",  // its node's job is not alive: it restarts from scratch
      ".n-deleted." + uuid + ".tmp",    // its node is gone
  };
  const std::vector<std::string> kept = {
      ".n-e-live." + uuid + ".tmp",   // its job is still delivering
      ".import-" + uuid + ".tmp",     // an import's
      "n-e-pending.png",              // a delivered asset
      ".n-e-pending.not-a-uuid.tmp",  // not a delivery's name
  };
  for (const std::string& name : gone) testing::write_file(assets / name, "half");
  for (const std::string& name : kept) testing::write_file(assets / name, "half");
  std::filesystem::create_directory(assets / (".n-folder." + uuid + ".tmp"));

  reopen(project);
  for (const std::string& name : gone) EXPECT_FALSE(std::filesystem::exists(assets / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(assets / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(assets / (".n-folder." + uuid + ".tmp")));
}

// A project closed while its generation's job lives opens again; the resume leaves that edge to
// its job, and takes it up at a later opening once the job is gone.
TEST_F(ResumeTest, AnEdgeWhoseJobLivesIsNotTakenUpTwice) {
  sign_in();
  const std::string project = open_project();
  CoreGenerateRequest request;
  request.project_id = project;
  request.capability = "image.generate";
  request.provider = "acme";
  request.values = json{{"prompt", "a cat"}};
  auto started = create_generation(core_, request);
  ASSERT_TRUE(started) << started.error().message;
  const std::string edge_id = started->at("edgeId").get<std::string>();
  ASSERT_EQ(take_queued().size(), 1u);  // kept by the test: the job lives

  reopen(project);
  EXPECT_TRUE(take_queued().empty());
  EXPECT_TRUE(lines().empty());

  drop_taken();
  reopen(project);
  auto queued = take_queued();
  EXPECT_EQ(edge_ids(queued), std::vector<std::string>{edge_id});
}

TEST_F(ResumeTest, TheOwnerCheckDecidesUnderWhichAccountAJobGoesOn) {
  const std::string project = open_project();
  testing::seed_edges(project, {{"e-1", "running", "t-1", "gen-1"}});
  reopen(project);
  auto queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  GenerationJob& job = *queued[0];
  const std::string user = fake_.state().user_id;

  struct Case {
    std::string name;
    bool signed_in;
    std::optional<std::string> owner;
    std::optional<std::string> task_ref;
    std::optional<std::string> held_user;  // the job's credential, when it has one
    std::optional<CoreError> expected;
  };
  const std::vector<Case> cases = {
      {"own generation", true, user, std::nullopt, std::nullopt, std::nullopt},
      {"own, credential held", true, user, "t-1", user, std::nullopt},
      {"another account's", true, "u-other", "t-1", std::nullopt,
       CoreError{"account_mismatch", "pending generation belongs to a different account"}},
      {"held credential of another account", true, user, "t-1", "u-other",
       CoreError{"account_mismatch", "current credential belongs to a different account"}},
      {"ownerless task", true, std::nullopt, "t-1", std::nullopt, std::nullopt},
      {"ownerless submission", true, std::nullopt, std::nullopt, std::nullopt,
       CoreError{"recovery_deferred", "ownerless pending submission cannot be replayed safely"}},
      {"nobody signed in", false, user, "t-1", std::nullopt,
       CoreError{"not_authenticated", "account operation requires an account credential"}},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.signed_in) {
      ASSERT_TRUE(provider_->logout_account());
    }
    job.edge.owner_account_id = c.owner;
    job.edge.task_ref = c.task_ref;
    job.credential.reset();
    if (c.held_user) {
      auto current = require_account_credential(*core_);
      ASSERT_TRUE(current) << current.error().message;
      job.credential = *current;
      if (*c.held_user != user) {
        job.credential->user_id = *c.held_user;
        job.credential->access_token = "stale-token";  // no longer the provider's current one
      }
    }
    auto checked = check_generation_owner(*core_, job);
    if (c.expected) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.expected);
    } else {
      ASSERT_TRUE(checked) << checked.error().message;
      ASSERT_TRUE(job.credential);
      EXPECT_EQ(job.credential->user_id, user);
    }
  }
}

}  // namespace
}  // namespace brim
