// The generation tools: the live catalog, the estimate and the start of a generation, over the
// same core operations as the front-end's commands.
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "desktop_core/observer/generation_job.h"
#include "tools_fixture.h"

namespace brim::mcp {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

// One capability with one provider binding: its prompt input takes exactly one text, its size
// parameter allows a single value, and creditsPerCall is written as an integer.
constexpr std::string_view kCatalog = R"({"version":"7","capabilities":[
  {"id":"image.generate","label":"Image","output":"image","providers":[
    {"provider":"acme","model":"pix-1","label":"Pix","creditsPerCall":1,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1}],
     "params":[{"key":"size","type":"enum","values":["1024x1024"]}]}]}]})";

class GenerationTools : public testing::ToolsTest {
 protected:
  GenerationTools() {
    // Scripted in the constructor, so every test of the fixture starts with a valid catalog and an
    // affordable estimate of 12.
    fake_.script("GET", "/v1/catalog", {FakeAnswer::json(200, std::string(kCatalog))});
    fake_.script("POST", "/v1/estimate",
                 {FakeAnswer::json(200, R"({"estimate":12,"affordable":true})")});
  }

  // An open project with a text prompt node; answers the generate arguments that use it.
  json prompt_request() {
    project_ = open_new_project();
    // create_node answers the new node under "node"; its id becomes the prompt input below.
    prompt_ = ok("create_node", json{{"project_id", project_},
                                     {"node_type", "text"},
                                     {"content", "a lighthouse"}})["node"]["id"];
    // Drains the creation notice so a test sees only the notices of its own later calls.
    sink_->take();
    // inputs binds the text node to the prompt role, and values picks the only size the catalog
    // allows.
    return json{{"project_id", project_},
                {"capability", "image.generate"},
                {"provider", "acme"},
                {"inputs", {{{"node_id", prompt_}, {"role", "prompt"}}}},
                {"values", {{"size", "1024x1024"}}}};
  }

  std::string project_;
  std::string prompt_;
};

TEST_F(GenerationTools, TheCatalogIsFetchedAnewWithoutAnAccount) {
  // An unknown argument is accepted, and no sign_in has happened yet.
  json catalog = ok("get_catalog", json{{"unused", 1}});
  EXPECT_EQ(catalog["version"], "7");
  const json& binding = catalog["capabilities"][0]["providers"][0];
  // The integer 1 comes back as a double, so the compact writer prints 1.0.
  EXPECT_EQ(brim::json::to_compact(binding["creditsPerCall"]), "1.0");
  // The parameter gains default and unit as nulls, and its keys come out in sorted order.
  EXPECT_EQ(binding["params"][0].dump(),
            R"({"default":null,"key":"size","type":"enum","unit":null,"values":["1024x1024"]})");
  ok("get_catalog");
  // Two calls make two catalog requests, so nothing is kept between calls.
  EXPECT_EQ(fake_.requests_to("/v1/catalog").size(), 2u);

  // This reply is refused by the catalog check; only the fixed code and message prefix are
  // compared, not the detail after it.
  fake_.script("GET", "/v1/catalog", {FakeAnswer::json(200, R"({"capabilities":[]})")});
  const std::string failed = failure("get_catalog");
  EXPECT_TRUE(failed.starts_with("catalog_unavailable: invalid catalog response: ")) << failed;
}

TEST_F(GenerationTools, AnEstimateCreatesNothing) {
  json request = prompt_request();
  // Pricing needs an account credential; the check comes before anything is priced.
  EXPECT_EQ(failure("estimate_generation", request),
            "not_authenticated: account operation requires an account credential");
  sign_in();
  // An empty project id prices against the open project; the service's integer is a double.
  request["project_id"] = "";
  testing::ToolAnswer answer = call("estimate_generation", request);
  EXPECT_FALSE(answer.is_error()) << answer.result.dump();
  EXPECT_EQ(answer.text(), R"({"affordable":true,"currency":"credits","estimate":12.0})");
  const auto sent = fake_.requests_to("/v1/estimate");
  ASSERT_EQ(sent.size(), 1u);
  // The service gets the binding's model and the prompt text read from the node, next to the
  // chosen size.
  EXPECT_EQ(sent[0].body,
            R"({"model":"pix-1","parameters":{"prompt":"a lighthouse","size":"1024x1024"}})");
  // Still one node and no notices: an estimate changes nothing in the project.
  EXPECT_EQ(ok("list_project_graph", json{{"project_id", ""}})["nodes"].size(), 1u);
  EXPECT_TRUE(sink_->take().empty());

  // A path other than the open project is refused.
  request["project_id"] = "/elsewhere";
  EXPECT_EQ(failure("estimate_generation", request),
            "project_mismatch: projectId must match the active project");
  request["project_id"] = project_;
  // An empty inputs array is refused as an invalid request; only the code prefix is compared.
  request["inputs"] = json::array();
  EXPECT_TRUE(failure("estimate_generation", request).starts_with("invalid_request: "));
}

TEST_F(GenerationTools, AGenerationIsRecordedAndQueuedAtOnce) {
  json request = prompt_request();
  EXPECT_EQ(failure("generate_on_node", request),
            "not_authenticated: account operation requires an account credential");
  sign_in();
  // Unlike the estimate, generate_on_node does not take an empty project id to mean the open
  // project.
  request["project_id"] = "";
  EXPECT_EQ(failure("generate_on_node", request),
            "project_mismatch: projectId must match the active project");

  request["project_id"] = project_;
  testing::ToolAnswer answer = call("generate_on_node", request);
  ASSERT_FALSE(answer.is_error()) << answer.result.dump();
  const json started = answer.value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : started.items()) keys.push_back(key);
  // The default json object keeps its keys sorted, so this compares the exact set of four keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"edgeId", "nodeId", "submissionPending", "taskStatus"}));
  EXPECT_EQ(started["submissionPending"], true);
  EXPECT_TRUE(started["taskStatus"].is_null());
  // Edge ids carry the prefix "e-".
  EXPECT_TRUE(started["edgeId"].get<std::string>().starts_with("e-"));

  json graph = ok("list_project_graph", json{{"project_id", project_}});
  // The new node is listed after the prompt node, and one edge links it to the prompt as its only
  // parent.
  ASSERT_EQ(graph["nodes"].size(), 2u);
  EXPECT_EQ(graph["nodes"][1]["id"], started["nodeId"]);
  ASSERT_EQ(graph["edges"].size(), 1u);
  EXPECT_EQ(graph["edges"][0]["id"], started["edgeId"]);
  EXPECT_EQ(graph["edges"][0]["parentNodeIds"], json::array({prompt_}));
  // The submission waits for the observer.
  EXPECT_TRUE(jobs_.try_recv().has_value());
}

TEST_F(GenerationTools, WithoutAnOpenProjectNothingStarts) {
  sign_in();
  // With these arguments both tools answer only the missing project, and no job is queued.
  json request = {{"project_id", ""},
                  {"capability", "image.generate"},
                  {"provider", "acme"},
                  {"inputs", json::array()},
                  {"values", json::object()}};
  EXPECT_EQ(failure("generate_on_node", request), "no_active_project: no project is open");
  EXPECT_EQ(failure("estimate_generation", request), "no_active_project: no project is open");
  EXPECT_FALSE(jobs_.try_recv().has_value());
}

}  // namespace
}  // namespace brim::mcp
