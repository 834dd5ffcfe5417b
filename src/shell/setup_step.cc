/*
 * Builds the application's state, hands it to the shell, then turns the sign-in links among the
 * deep links into auth-callback events. Links present at launch are sent at once; later ones come
 * through the shell's "new URL" listener, which lasts for the application's life.
 */
#include "shell/setup_step.h"

#include "common/json_writer.h"
#include "shell/deep_links.h"
#include "shell/shell.h"

namespace brim::shell {

namespace {

// The link goes out as a JSON string literal, quoted and escaped.
void emit_auth_callback(commands::AppHandle& app, std::string_view link) {
  std::string payload;
  json::append_quoted(payload, link);
  app.emit_event(kAuthCallbackEvent, std::move(payload));
}

}  // namespace

void forward_auth_callback(commands::AppHandle& app, std::string_view payload_json) {
  for (const auto& link : auth_callback_links(payload_json)) emit_auth_callback(app, link);
}

MsgResult<void> setup_application(Shell& shell, SetupOptions options) {
  // Steps 1 to 7.
  auto state = setup_application_state(shell.app(), std::move(options));
  // On failure nothing is handed to the shell and no listener is registered.
  if (!state) return std::unexpected(std::move(state).error());
  shell.manage(std::move(*state));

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
