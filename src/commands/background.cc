#include "commands/background.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

namespace brim::commands {

std::string stopped_unexpectedly_text(std::string_view label, std::string_view description) {
  return fmt::format("{} stopped unexpectedly: {}", label, description);
}

void run_and_reply(std::string_view label, Responder& responder,
                   const std::function<Outcome()>& run) {
  Outcome outcome;
  try {
    outcome = run();
  } catch (const std::exception& e) {
    // Whatever the body throws, the JSON library's exceptions included: the result's own
    // writing reports its failures as a rejection (json_result).
    outcome = std::unexpected(stopped_unexpectedly_text(label, e.what()));
  } catch (...) {
    outcome = std::unexpected(stopped_unexpectedly_text(label, "unknown exception"));
  }
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome).error());
  }
}

void start_background_command(const CommandEnv& env, Invocation call,
                              const BackgroundCommand& command) {
  // Shared between the job and this frame: if the job cannot be started, the frame still holds
  // the call and answers it.
  auto shared = std::make_shared<Invocation>(std::move(call));
  auto job = [env, shared, command] {
    const ArgReader args(shared->name, shared->payload);
    run_and_reply(command.label, shared->responder,
                  [&]() -> Outcome { return command.body(env, args); });
  };
  if (auto spawned = env.app->spawn_blocking(std::move(job)); !spawned) {
    shared->responder.reject(stopped_unexpectedly_text(command.label, spawned.error()));
  }
}

}  // namespace brim::commands
