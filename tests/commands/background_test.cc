// The background frame: argument failures, bodies that end abnormally and jobs that cannot start.
#include "commands/background.h"

#include <gtest/gtest.h>

#include "commands/dispatch.h"

namespace brim::commands {
namespace {

// Runs background jobs inline, or refuses to start them.
class InlineApp : public AppHandle {
 public:
  explicit InlineApp(bool workers) : workers_(workers) {}
  platform::AssetScope& asset_scope() override { return scope_; }
  void emit_event(std::string_view, std::string) override {}
  platform::Opener& opener() override { std::abort(); }
  // Runs the job on the calling thread before returning, so the reply is already captured when
  // `start_background_command` or `dispatch_command` returns; `jobs_` counts only jobs that
  // actually started.
  MsgResult<void> spawn_blocking(std::move_only_function<void()> job) override {
    // With no workers the job never runs, and this text must reach the caller inside the "stopped
    // unexpectedly" reply of the "no worker" case.
    if (!workers_) return std::unexpected(std::string("Resource temporarily unavailable"));
    ++jobs_;
    job();
    return {};
  }
  int jobs() const { return jobs_; }

 private:
  bool workers_;
  int jobs_ = 0;
  platform::AssetScope scope_;
};

struct Captured {
  int replies = 0;
  Reply last;
};

// The responder holds `captured` by reference, so `captured` must outlive every reply the call can
// send.
Invocation call_into(Captured& captured, std::string name, nlohmann::json payload) {
  return Invocation{std::move(name), std::move(payload), Responder([&captured](Reply reply) {
                      ++captured.replies;
                      captured.last = std::move(reply);
                    })};
}

Outcome throws_runtime_error(const CommandEnv&, const ArgReader&) {
  throw std::runtime_error("disk on fire");
}
// A thrown value that is not a `std::exception` has no message, so the frame reports "unknown
// exception".
Outcome throws_int(const CommandEnv&, const ArgReader&) { throw 42; }
// A JSON-library exception from the body's own work, not from writing its result.
Outcome throws_json_error(const CommandEnv&, const ArgReader&) {
  // Converting a JSON number to a string throws the library's `type_error` 302, whose `what()`
  // text appears verbatim in the expected reply.
  const nlohmann::json number = 5;
  return number.get<std::string>();
}
Outcome needs_key(const CommandEnv&, const ArgReader& args) {
  // A missing or mistyped key makes `ASSIGN_OR_RETURN` return the argument error as the outcome.
  // An empty string is still valid and resolves to the JSON text `""`.
  ASSIGN_OR_RETURN(std::string key, args.text("skillKey"));
  return json_string(key);
}

TEST(BackgroundFrame, OutcomesBecomeOneReply) {
  struct Case {
    const char* name;
    CommandBody body;
    bool workers;
    nlohmann::json payload;
    Reply expected;
  };
  const Case cases[] = {
      {"resolves", needs_key, true, {{"skillKey", ""}}, Reply::ok(R"("")")},
      {"bad argument",
       needs_key,
       true,
       {{"skillKey", 5}},
       Reply::error("invalid args `skillKey` for command `job_x`: invalid type: integer `5`, "
                    "expected a string")},
      {"exception", throws_runtime_error, true, nlohmann::json::object(),
       Reply::error("Skill install stopped unexpectedly: disk on fire")},
      {"unknown exception", throws_int, true, nlohmann::json::object(),
       Reply::error("Skill install stopped unexpectedly: unknown exception")},
      {"JSON exception in the body", throws_json_error, true, nlohmann::json::object(),
       Reply::error("Skill install stopped unexpectedly: [json.exception.type_error.302] type "
                    "must be string, but is number")},
      {"no worker",
       needs_key,
       false,
       {{"skillKey", "k"}},
       Reply::error("Skill install stopped unexpectedly: Resource temporarily unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and `Captured` for each case, so the reply count of one case cannot leak into
    // the next.
    auto app = std::make_shared<InlineApp>(c.workers);
    Captured captured;
    start_background_command(CommandEnv{{}, app}, call_into(captured, "job_x", c.payload),
                             BackgroundCommand{"Skill install", c.body});
    // Whatever the outcome (result, argument error, exception or refusal to start), the caller
    // gets exactly one reply.
    EXPECT_EQ(captured.replies, 1);
    EXPECT_EQ(captured.last, c.expected);
  }
}

TEST(Dispatcher, UnknownNamesAreLeftToTheBridge) {
  auto app = std::make_shared<InlineApp>(true);
  Captured captured;
  // Names are case-sensitive: "Ping" matches no command, so `dispatch_command` returns false and
  // the responder stays pending for the bridge to answer.
  Invocation call = call_into(captured, "Ping", nlohmann::json::object());
  EXPECT_FALSE(dispatch_command(CommandEnv{{}, app}, call));
  EXPECT_EQ(captured.replies, 0);
  EXPECT_TRUE(call.responder.pending());
  EXPECT_EQ(command_not_found_text(call.name), "Command Ping not found");
}

TEST(Dispatcher, BackgroundCommandsRunOnAWorkerAndSyncOnesDoNot) {
  auto app = std::make_shared<InlineApp>(true);
  Captured captured;
  // A background command with a bad argument: the dispatcher has taken the call, and the
  // rejection comes from the job.
  Invocation search = call_into(captured, "gallery_search", nlohmann::json::object());
  // `gallery_search` runs on a worker: `jobs()` becomes 1 even though its `query` is missing.
  EXPECT_TRUE(dispatch_command(CommandEnv{{}, app}, search));
  EXPECT_EQ(app->jobs(), 1);
  EXPECT_EQ(captured.last,
            Reply::error("invalid args `query` for command `gallery_search`: command "
                         "gallery_search missing required key query"));
  Invocation ping = call_into(captured, "ping", nlohmann::json::object());
  EXPECT_TRUE(dispatch_command(CommandEnv{{}, app}, ping));
  // `ping` answers synchronously: the job count stays at 1 while the reply count reaches 2.
  EXPECT_EQ(app->jobs(), 1);
  EXPECT_EQ(captured.replies, 2);
}

}  // namespace
}  // namespace brim::commands
