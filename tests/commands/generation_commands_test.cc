// The generation commands through the command runner: their argument and the account they need.
// (A start that succeeds is shown under the keyring, where a runner can sign in:
// tests/keyring/generation_restart_test.cc.)
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

TEST(GenerationCommands, EstimateAndStartNeedARequestAndAnAccount) {
  for (const std::string command : {"core_estimate_generation", "core_generate_on_node"}) {
    SCOPED_TRACE(command);
    TempDir home;
    FakeService fake;
    RunnerProcess runner(
        home.path(), RunnerProcess::Options{{{"PUBLIC_BRIMVELLION_API_URL", fake.base_url()}}, {}});
    EXPECT_EQ(runner.call(command).reply,
              R"({"id":1,"error":"invalid args `request` for command `)" + command +
                  "`: command " + command + R"( missing required key request"})");
    const nlohmann::json request = {{"projectId", ""},
                                    {"capability", "image-edit"},
                                    {"provider", "acme"},
                                    {"inputs", nlohmann::json::array()},
                                    {"values", nlohmann::json::object()}};
    EXPECT_EQ(runner.call(command, {{"request", request}}).reply,
              R"({"id":2,"error":"not_authenticated: account operation requires an account )"
              R"(credential"})");
    // Without an account nothing was asked of the service, not even the catalog.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(runner.finish().exit_code, 0);
  }
}

}  // namespace
}  // namespace brim::testing
