// The application's set-up step and the deep-link forwarding it starts.
#pragma once

#include <string_view>

#include "app/setup.h"
#include "common/error.h"

namespace brim::commands {
class AppHandle;
}
namespace brim::mcp {
class AgentEndpoint;
}

namespace brim::shell {

class Shell;

// In order: steps 1 to 7 build the shared state (`setup_application_state`: the service origin,
// the account, the desktop core, the Skill Library) and hand it to the command bridge; steps
// 8 and 9 start the agent endpoint (`start_agent_endpoint`), which serves until the process
// ends; step 10 emits "auth-callback" for every
// sign-in link the application was started with; step 11 makes `forward_auth_callback` the
// listener of "deep-link://new-url". Fails with the text that stops the start.
MsgResult<void> setup_application(Shell& shell, SetupOptions options = {});

// The agent endpoint that the set-up step started, nullptr when none runs (user-interface
// thread).
mcp::AgentEndpoint* running_agent_endpoint();

// Emits "auth-callback" through `app` for every sign-in link of a "deep-link://new-url" payload
// (a JSON array of URL texts), in order; a malformed payload emits nothing.
void forward_auth_callback(commands::AppHandle& app, std::string_view payload_json);

}  // namespace brim::shell
