// The estimate command through the command runner: its argument and the account it needs.
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

TEST(GenerationCommands, EstimateNeedsARequestAndAnAccount) {
  TempDir home;
  FakeService fake;
  RunnerProcess runner(
      home.path(), RunnerProcess::Options{{{"PUBLIC_BRIMVELLION_API_URL", fake.base_url()}}, {}});
  EXPECT_EQ(runner.call("core_estimate_generation").reply,
            R"({"id":1,"error":"invalid args `request` for command `core_estimate_generation`: )"
            R"(command core_estimate_generation missing required key request"})");
  const nlohmann::json request = {{"projectId", ""},
                                  {"capability", "image-edit"},
                                  {"provider", "acme"},
                                  {"inputs", nlohmann::json::array()},
                                  {"values", nlohmann::json::object()}};
  EXPECT_EQ(
      runner.call("core_estimate_generation", {{"request", request}}).reply,
      R"({"id":2,"error":"not_authenticated: account operation requires an account credential"})");
  // Without an account nothing was asked of the service, not even the catalog.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(runner.finish().exit_code, 0);
}

// The start through the command runner: its argument and the account it needs, checked before
// anything is asked of the service. (Its success is shown under the keyring, where a runner can
// sign in: tests/keyring/generation_restart_test.cc.)
TEST(GenerationCommands, GenerateOnNodeNeedsARequestAndAnAccount) {
  TempDir home;
  FakeService fake;
  RunnerProcess runner(
      home.path(), RunnerProcess::Options{{{"PUBLIC_BRIMVELLION_API_URL", fake.base_url()}}, {}});
  EXPECT_EQ(runner.call("core_generate_on_node").reply,
            R"({"id":1,"error":"invalid args `request` for command `core_generate_on_node`: )"
            R"(command core_generate_on_node missing required key request"})");
  const nlohmann::json request = {{"projectId", "/elsewhere"},
                                  {"capability", "image.generate"},
                                  {"provider", "acme"},
                                  {"inputs", nlohmann::json::array()},
                                  {"values", {{"prompt", "a cat"}}}};
  EXPECT_EQ(
      runner.call("core_generate_on_node", {{"request", request}}).reply,
      R"({"id":2,"error":"not_authenticated: account operation requires an account credential"})");
  // Without an account nothing was asked of the service, not even the catalog.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(runner.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim::testing
