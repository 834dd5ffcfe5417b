// A session's tool router over a real core, account provider and Skill Library in a private
// home, with the fake service as the maker's service. Tools are called the way the transport
// calls them: through `ToolRegistry::call_tool`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "desktop_core/credentials/account_fixture.h"
#include "desktop_core/graph/core_fixture.h"
#include "mcp_endpoint/tool_registry.h"
#include "platform/asset_scope.h"
#include "skill_library/library.h"
#include "support/fake_service.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace brim::testing {

// One tools/call answer, taken apart.
struct ToolAnswer {
  std::optional<mcp::JsonRpcError> rpc_error;
  nlohmann::ordered_json result;  // the CallToolResult when there is no rpc_error

  bool is_error() const { return result.value("isError", false); }
  // The structured content; null for a decoding failure.
  nlohmann::json value() const {
    return result.contains("structuredContent") ? nlohmann::json(result["structuredContent"])
                                                : nlohmann::json();
  }
  std::string text() const { return result["content"][0]["text"].get<std::string>(); }
  // "code: message" of a failed tool, for assertions.
  std::string failure() const {
    const nlohmann::json v = value();
    return v.value("error", "") + ": " + v.value("message", "");
  }
};

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest() {
    provider_ = std::make_shared<AccountProvider>(fake_.base_url(), store_,
                                                  std::make_shared<RecordingAccountSink>());
    DesktopCoreOptions options;
    // No observer threads: what a generation start queues stays in these queues.
    options.spawn_observer = [this](std::weak_ptr<DesktopCore>, Receiver<WorkerJob> jobs,
                                    Receiver<DelayedJob> delayed) {
      jobs_ = std::move(jobs);
      delayed_ = std::move(delayed);
    };
    core_ = start_desktop_core(fake_.base_url(), provider_, sink_, false, options);
    skills_ = std::make_shared<SkillLibrary>(home_.app_data() / "skills");
    server_ = mcp::McpEndpointServer{core_, skills_, &scope_};
  }

  ToolAnswer call(std::string_view name, std::optional<nlohmann::json> arguments = std::nullopt) {
    mcp::CallOutcome outcome = router_.call_tool(server_, name, std::move(arguments));
    ToolAnswer answer;
    if (auto* error = std::get_if<mcp::JsonRpcError>(&outcome)) {
      answer.rpc_error = *error;
    } else {
      answer.result = std::get<nlohmann::ordered_json>(std::move(outcome));
    }
    return answer;
  }

  // A successful call's structured value.
  nlohmann::json ok(std::string_view name, std::optional<nlohmann::json> arguments = std::nullopt) {
    ToolAnswer answer = call(name, std::move(arguments));
    EXPECT_FALSE(answer.rpc_error) << name << ": " << answer.rpc_error->message;
    EXPECT_FALSE(answer.is_error()) << name << ": " << answer.result.dump();
    return answer.value();
  }

  // A failed call's "code: message".
  std::string failure(std::string_view name,
                      std::optional<nlohmann::json> arguments = std::nullopt) {
    ToolAnswer answer = call(name, std::move(arguments));
    EXPECT_FALSE(answer.rpc_error) << name;
    EXPECT_TRUE(answer.is_error()) << name << ": " << answer.result.dump();
    return answer.failure();
  }

  // Creates and opens a project through the tool; answers its id and clears the notices.
  std::string open_new_project(const std::string& name = "Board",
                               const std::string& request_id = "req-1") {
    nlohmann::json created =
        ok("create_project", nlohmann::json{{"name", name}, {"request_id", request_id}});
    sink_->take();
    return created.value("projectId", "");
  }

  void sign_in() {
    const FakeServiceState state = fake_.state();
    auto snapshot = provider_->install_account_session(InstalledDeviceSession{
        fake_.base_url(), state.user_id, state.email, state.device_session_id,
        state.access_expires_at, state.access_token, state.refresh_token});
    ASSERT_TRUE(snapshot) << snapshot.error().message;
  }

  FakeHome home_;
  FakeService fake_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<CredentialStore> store_ = std::make_shared<CredentialStore>(secrets_);
  std::shared_ptr<AccountProvider> provider_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Receiver<WorkerJob> jobs_;
  Receiver<DelayedJob> delayed_;
  std::shared_ptr<DesktopCore> core_;
  std::shared_ptr<SkillLibrary> skills_;
  platform::AssetScope scope_;
  mcp::McpEndpointServer server_;
  mcp::ToolRegistry router_ = mcp::build_tool_router();
};

}  // namespace brim::testing
