/*
 * Tests for compute_generation_estimate, which prices a generation request through the service's
 * estimate endpoint without recording anything in the project. The fixture scripts a
 * one-capability catalog and a default estimate answer, and a helper builds a project with a text
 * node and an imported image bound to that capability's roles. The tests check the body and
 * headers that are sent, one refresh-and-retry after a 401, and which failure each step reports,
 * in the order the steps run.
 */
#include "desktop_core/generation/estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "desktop_core/credentials/account_fixture.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/projects.h"
#include "desktop_core/graph/reading.h"
#include "support/expect.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::AccountTest;
using testing::FakeAnswer;

// One capability whose only binding takes a text prompt and an image.
constexpr std::string_view kCatalog = R"({"version":"1","capabilities":[
  {"id":"image-edit","label":"Edit","output":"image","providers":[
    {"provider":"acme","model":"pix-1","label":"Pix","creditsPerCall":2,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1},
               {"role":"image","type":"image","min":1,"max":1}],
     "params":[{"key":"size","type":"enum","values":["1024x1024"]}]}]}]})";

// The "extra" field in the default answer is not part of any expected result, which shows that
// unknown answer fields are dropped.
class EstimateTest : public AccountTest {
 protected:
  void SetUp() override {
    fake_.script("GET", "/v1/catalog", {FakeAnswer::json(200, std::string(kCatalog))});
    fake_.script("POST", "/v1/estimate",
                 {FakeAnswer::json(200, R"({"estimate":3,"affordable":true,"extra":1})")});
  }

  // Opens a project with a text node and an imported image; answers the request that uses them.
  CoreGenerateRequest open_project_with_inputs() {
    auto project = create_or_recover_project(core_, home_.home() / "work", "Board", std::nullopt);
    EXPECT_TRUE(project) << project.error().message;
    // An empty path on a failed creation lets the test go on and fail on its own expectations
    // rather than crash.
    project_ = project ? project->path : "";
    const auto source = home_.home() / "photo.png";
    testing::write_file(source, "png bytes");
    auto image = import_file_node(*core_, project_, source.string(), std::nullopt, 0, 0);
    auto text = create_origin_node(*core_, project_, "text", std::nullopt, " a cat ", 0, 0);
    EXPECT_TRUE(image && text);
    image_ = image ? *image : AssetNode{};
    CoreGenerateRequest request;
    request.project_id = project_;
    request.capability = "image-edit";
    request.provider = "acme";
    // Each input pairs a node id with a role named in the catalog binding; a failed text node
    // leaves an empty id.
    request.inputs = {{image_.id, "image"}, {text ? text->id : "", "prompt"}};
    request.values = json{{"size", "1024x1024"}};
    return request;
  }

  std::string project_;
  AssetNode image_;
};

TEST_F(EstimateTest, AsksTheServiceWithTheBindingsModelAndTheFilledInValues) {
  sign_in();
  CoreGenerateRequest request = open_project_with_inputs();
  // An empty projectId prices against the open project, its files found in its own folder
  // whatever the working folder is.
  request.project_id.clear();
  // Moving the working folder somewhere else shows that input files are found through the
  // project's folder, not through relative paths.
  testing::TempDir elsewhere;
  testing::ScopedCwd cwd(elsewhere.path());
  auto estimate = compute_generation_estimate(*core_, request);
  ASSERT_TRUE(estimate) << estimate.error().message;
  // The integer 3 comes back as 3.0, and "currency" is added by the core.
  EXPECT_EQ(brim::json::to_compact(*estimate),
            R"({"affordable":true,"currency":"credits","estimate":3.0})");

  const auto sent = fake_.requests_to("/v1/estimate");
  ASSERT_EQ(sent.size(), 1u);
  // The text node's content becomes "prompt" with its spaces kept; the image input adds nothing to
  // the body.
  EXPECT_EQ(sent[0].body,
            R"({"model":"pix-1","parameters":{"prompt":" a cat ","size":"1024x1024"}})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + fake_.state().access_token);
  // Nothing was recorded.
  auto graph = read_project_graph(*core_, "");
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->nodes.size(), 2u);
  EXPECT_TRUE(graph->edges.empty());
}

TEST_F(EstimateTest, ARejectedEstimateIsRefreshedOnceAndRetriedOnce) {
  sign_in();
  CoreGenerateRequest request = open_project_with_inputs();
  // Scripted answers are used in order: first a 401, then a success.
  fake_.script("POST", "/v1/estimate",
               {FakeAnswer::error(401, "unauthorized", "expired"),
                FakeAnswer::json(200, R"({"estimate":1.5,"affordable":false})")});
  // Only requests made by this call are compared.
  const std::size_t before = fake_.requests().size();
  auto estimate = compute_generation_estimate(*core_, request);
  ASSERT_TRUE(estimate) << estimate.error().message;
  EXPECT_EQ(brim::json::to_compact(*estimate),
            R"({"affordable":false,"currency":"credits","estimate":1.5})");
  const std::vector<std::string> all = paths();
  // The rejected estimate leads to a token refresh, a fresh /v1/me and exactly one repeat of the
  // estimate.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"/v1/me", "/v1/catalog", "/v1/estimate",
                                      "/v1/auth/device/refresh", "/v1/me", "/v1/estimate"}));
  const auto sent = fake_.requests_to("/v1/estimate");
  // The retry sends the same body as the first attempt.
  EXPECT_EQ(sent.at(0).body, sent.at(1).body);
  EXPECT_EQ(sent.at(1).header("Authorization"), "Bearer fake-access-token-1");

  // A second refusal signs the account out.
  fake_.script("POST", "/v1/estimate", {FakeAnswer::error(401, "unauthorized", "refused")});
  // This time the 401 is reported with the service's message, and the next call finds no
  // credential at all.
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)),
            core_error("not_authenticated", "refused (HTTP 401)"));
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)),
            core_error("not_authenticated", "account operation requires an account credential"));
}

TEST_F(EstimateTest, FailuresInTheOrderOfTheSteps) {
  CoreGenerateRequest request;
  request.capability = "image-edit";
  request.provider = "acme";
  // Nobody signed in: nothing is asked of the service.
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)),
            core_error("not_authenticated", "account operation requires an account credential"));
  // The credential check fails before the catalog is fetched.
  EXPECT_TRUE(fake_.requests_to("/v1/catalog").empty());

  sign_in();
  // No project open: the credential and the catalog come first.
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)),
            core_error("no_active_project", "no project is open"));
  // The catalog is fetched once before the missing project is noticed.
  EXPECT_EQ(fake_.requests_to("/v1/catalog").size(), 1u);

  request = open_project_with_inputs();
  CoreGenerateRequest other = request;
  // A non-empty projectId must equal the open project's path.
  other.project_id = "/somewhere/else";
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, other)),
            core_error("project_mismatch", "projectId must match the active project"));
  other = request;
  other.capability = "nope";
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, other)),
            core_error("invalid_request", "unknown capability: nope"));

  fake_.script("GET", "/v1/catalog",
               {FakeAnswer::json(200, R"({"version":" ","capabilities":[]})")});
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)),
            core_error("catalog_unavailable", "catalog response omitted version"));
  fake_.script("GET", "/v1/catalog", {FakeAnswer::json(200, std::string(kCatalog))});

  // The service's answer must carry a number and a boolean.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {R"({"estimate":"3","affordable":true})", "estimate response omitted estimate"},
      {R"({"estimate":3})", "estimate response omitted affordable"},
      {R"({"estimate":3,"affordable":"yes"})", "estimate response omitted affordable"},
      {R"([3, true])", "estimate response omitted estimate"},
  };
  for (const auto& [body, message] : answers) {
    fake_.script("POST", "/v1/estimate", {FakeAnswer::json(200, body)});
    EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)),
              core_error("api_unavailable", message))
        << body;
  }
  // Each malformed answer came from one request, with no retry.
  EXPECT_EQ(fake_.requests_to("/v1/estimate").size(), answers.size());

  // An input file deleted since: refused although nothing is uploaded for an estimate.
  std::filesystem::remove(std::filesystem::path(project_) / *image_.file_path);
  EXPECT_EQ(error_of(compute_generation_estimate(*core_, request)).code, "asset_missing");
  // The count is unchanged, so no estimate request was sent.
  EXPECT_EQ(fake_.requests_to("/v1/estimate").size(), answers.size());
}

}  // namespace
}  // namespace brim
