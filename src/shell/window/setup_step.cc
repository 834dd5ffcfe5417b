#include "shell/window/setup_step.h"

#include "app/agent_endpoint.h"
#include "common/json_writer.h"
#include "desktop_core/credentials/account_provider.h"
#include "shell/window/deep_links.h"
#include "shell/window/shell.h"
#include "shell/window/shell_app.h"

namespace brim::shell {

namespace {

void emit_auth_callback(commands::AppHandle& app, std::string_view link) {
  std::string payload;
  json::append_quoted(payload, link);
  app.emit_event(kAuthCallbackEvent, std::move(payload));
}

// The running agent endpoint and the application handle whose asset scope it widens. Nothing
// stops the endpoint: the process ends with _exit while it serves, so its connection file stays
// behind after a normal exit and the next launch replaces it.
struct RunningEndpoint {
  std::shared_ptr<ShellApp> app;
  std::unique_ptr<mcp::AgentEndpoint> endpoint;
};

mcp::AgentEndpoint* started_agent_endpoint = nullptr;

}  // namespace

mcp::AgentEndpoint* running_agent_endpoint() { return started_agent_endpoint; }

void forward_auth_callback(commands::AppHandle& app, std::string_view payload_json) {
  for (const auto& link : auth_callback_links(payload_json)) emit_auth_callback(app, link);
}

MsgResult<void> setup_application(Shell& shell, SetupOptions options) {
  // Steps 1 to 7.
  auto state = setup_application_state(shell.app(), std::move(options));
  if (!state) return std::unexpected(std::move(state).error());
  const AppState shared = *state;
  shell.set_service_base_url(shared.account->base_url());
  shell.manage(std::move(*state));

  // Steps 8 and 9: the agent endpoint. Its failure is reported on standard error and the
  // application goes on without it.
  if (auto endpoint = start_agent_endpoint(shared, shell.app()->asset_scope())) {
    static auto* running = new RunningEndpoint{shell.app(), std::move(endpoint)};
    started_agent_endpoint = running->endpoint.get();
  }

  // Step 10: the sign-in links present at launch.
  if (const auto* deep_link = shell.plugins().find<DeepLinkPlugin>()) {
    for (const auto& link : deep_link->current()) {
      if (is_auth_callback_link(link)) emit_auth_callback(*shell.app(), link);
    }
  }
  // Step 11: later links, for the life of the application.
  shell.events().listen(std::string(kNewUrlEvent), [app = shell.app()](std::string_view payload) {
    forward_auth_callback(*app, payload);
  });
  return {};
}

}  // namespace brim::shell
