// brimvellion-commands: the application's command interface without a window.
//
// It builds the application state with the same set-up code as the desktop application (so the
// same folders: HOME, XDG_DATA_HOME, and the service origin from PUBLIC_BRIMVELLION_API_URL),
// then answers front-end calls read from standard input, one JSON object per line:
//   {"id": any, "cmd": "name", "args": {...}}
// and writes one JSON line per reply and per front-end event to standard output:
//   {"id": same, "ok": value}   {"id": same, "error": "text"}   {"event": "name", "payload": value}
//
// The main thread stands for the user-interface thread: it runs a GLib main loop, a reader thread
// posts each input line to it, synchronous commands run there and background commands on the
// application's worker pool. Every line is written by the main thread in the order it was posted,
// so a command's events come before its reply. There is no window "main", so plug-in calls are
// refused. At the end of the input the runner cancels the Skill catalog fetches and bundle
// downloads (their calls answer "the download was cancelled because the program is ending"),
// stops the agent endpoint (waiting at most a few seconds for its calls), waits for the replies
// still due, then exits 0. A failed set-up writes
// its message to standard error and exits 101. Either way the process ends through
// flush_and_exit, since the generation observer's detached threads may still run.
//
// Options:
//   --opener-log FILE  accept open and reveal requests and append each to FILE as a JSON line
//                      ({"open": url} or {"reveal": path}); without it the runner opens nothing
//                      and refuses them.
//   --mcp-endpoint     serve the agent endpoint (and write mcp-connection.json) before reading
//   --mcp-idle-seconds N  with --mcp-endpoint: end sessions idle for N seconds (tests; the
//                      application keeps 300)
//   --service-time-limit-ms N  bound every exchange with the service answered by JSON, the
//                      catalog's included, to N milliseconds (tests; the application keeps 60 s)
//
// BRIMVELLION_TEST_SKILL_WEB_ORIGIN and BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN, when set, point
// the Skill Library at a test server; a value that is not an acceptable origin ends the runner
// with exit status 2, as a bad option does.

#include <fmt/format.h>
#include <glib.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/agent_endpoint.h"
#include "app/api_origin.h"
#include "app/bridge.h"
#include "app/glib/ui_queue.h"
#include "app/setup.h"
#include "commands/command_env.h"
#include "commands/invocation.h"
#include "common/fatal.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "platform/asset_scope.h"
#include "platform/opener.h"
#include "platform/worker_pool.h"

namespace {

using brim::commands::Invocation;
using brim::commands::Reply;
using brim::commands::Responder;

// Writes protocol lines; used on the main thread only.
class Output {
 public:
  void reply(const nlohmann::json& id, const Reply& reply) {
    std::string line = "{\"id\":" + brim::json::to_compact(id);
    if (reply.resolved) {
      line += ",\"ok\":" + reply.text;
    } else {
      line += ",\"error\":";
      brim::json::append_quoted(line, reply.text);
    }
    write(std::move(line));
  }

  void event(std::string_view name, std::string_view payload) {
    std::string line = "{\"event\":";
    brim::json::append_quoted(line, name);
    line += ",\"payload\":";
    line += payload;
    write(std::move(line));
  }

 private:
  void write(std::string line) {
    line += '}';
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// Records what the application would hand to the desktop, or refuses it.
class RunnerOpener : public brim::platform::Opener {
 public:
  explicit RunnerOpener(std::optional<std::string> log_path) : log_path_(std::move(log_path)) {}

  brim::MsgResult<void> open_url(std::string_view url) override { return record("open", url); }
  brim::MsgResult<void> reveal_item(const std::filesystem::path& path) override {
    return record("reveal", path.native());
  }

 private:
  brim::MsgResult<void> record(std::string_view what, std::string_view text) {
    if (!log_path_) {
      return std::unexpected(std::string("the command runner hands nothing to the desktop"));
    }
    std::lock_guard lock(mutex_);
    std::ofstream log(*log_path_, std::ios::app);
    std::string line = "{";
    brim::json::append_quoted(line, what);
    line += ':';
    brim::json::append_quoted(line, text);
    line += "}\n";
    log << line;
    log.flush();
    if (!log) return std::unexpected(fmt::format("could not write {}", *log_path_));
    return {};
  }

  std::optional<std::string> log_path_;
  std::mutex mutex_;
};

// The application handle of the runner.
class RunnerApp : public brim::commands::AppHandle {
 public:
  RunnerApp(std::shared_ptr<brim::UiQueue> ui, std::shared_ptr<Output> output,
            brim::WorkerPool& pool, std::optional<std::string> opener_log)
      : ui_(std::move(ui)),
        output_(std::move(output)),
        pool_(pool),
        opener_(std::move(opener_log)) {}

  brim::platform::AssetScope& asset_scope() override { return scope_; }

  void emit_event(std::string_view name, std::string payload_json) override {
    ui_->post([output = output_, name = std::string(name), payload = std::move(payload_json)] {
      output->event(name, payload);
    });
  }

  brim::platform::Opener& opener() override { return opener_; }

  brim::MsgResult<void> spawn_blocking(std::move_only_function<void()> job) override {
    return pool_.spawn(std::move(job));
  }

 private:
  std::shared_ptr<brim::UiQueue> ui_;
  std::shared_ptr<Output> output_;
  brim::WorkerPool& pool_;
  brim::platform::AssetScope scope_;
  RunnerOpener opener_;
};

// Turns input lines into calls and ends the loop once the input is over and every call has been
// answered. Main thread only.
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(brim::commands::CommandEnv env, std::shared_ptr<brim::UiQueue> ui,
         std::shared_ptr<Output> output, GMainLoop* loop)
      : env_(std::move(env)), ui_(std::move(ui)), output_(std::move(output)), loop_(loop) {}

  void handle_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    nlohmann::json id;  // null until the line names one
    auto parsed = brim::json::read_document<nlohmann::json>(
        line, [](brim::json::Reader& reader) { return reader.read_value(); });
    if (!parsed) return refuse(id, "Malformed command line: " + parsed.error().to_string());
    if (!parsed->is_object()) {
      return refuse(id, "Malformed command line: expected a JSON object");
    }
    if (auto it = parsed->find("id"); it != parsed->end()) id = *it;
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) {
      return refuse(id, "Malformed command line: \"cmd\" must be a string");
    }
    Invocation call;
    call.name = cmd->get<std::string>();
    if (auto args = parsed->find("args"); args != parsed->end()) call.payload = std::move(*args);
    ++pending_;
    call.responder = Responder([self = shared_from_this(), id](Reply reply) mutable {
      // Any thread: the line is written on the main thread, after what was posted before.
      self->ui_->post([self, id = std::move(id), reply = std::move(reply)] {
        self->output_->reply(id, reply);
        --self->pending_;
        self->finish_if_done();
      });
    });
    brim::answer_front_end_call(env_, std::move(call), brim::refuse_plugin_call);
  }

  void end_of_input() {
    input_ended_ = true;
    finish_if_done();
  }

 private:
  void refuse(nlohmann::json id, std::string message) {
    ++pending_;
    ui_->post([self = shared_from_this(), id = std::move(id), message = std::move(message)] {
      self->output_->reply(id, Reply::error(message));
      --self->pending_;
      self->finish_if_done();
    });
  }

  void finish_if_done() {
    if (input_ended_ && pending_ == 0) g_main_loop_quit(loop_);
  }

  brim::commands::CommandEnv env_;
  std::shared_ptr<brim::UiQueue> ui_;
  std::shared_ptr<Output> output_;
  GMainLoop* loop_;
  std::size_t pending_ = 0;
  bool input_ended_ = false;
};

int usage() {
  std::fputs(
      "usage: brimvellion-commands [--opener-log FILE] [--mcp-endpoint [--mcp-idle-seconds N]]\n"
      "                            [--service-time-limit-ms N]\n",
      stderr);
  return 2;
}

// A whole decimal number above zero that fits an unsigned (no sign, no blanks), or nothing.
std::optional<unsigned> positive_number(std::string_view text) {
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> opener_log;
  bool mcp_endpoint = false;
  std::optional<unsigned> mcp_idle_seconds;
  std::optional<unsigned> service_time_limit_ms;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--opener-log" && i + 1 < argc) {
      opener_log = argv[++i];
    } else if (arg == "--mcp-endpoint") {
      mcp_endpoint = true;
    } else if (arg == "--mcp-idle-seconds" && i + 1 < argc) {
      mcp_idle_seconds = positive_number(argv[++i]);
      if (!mcp_idle_seconds) return usage();
    } else if (arg == "--service-time-limit-ms" && i + 1 < argc) {
      service_time_limit_ms = positive_number(argv[++i]);
      if (!service_time_limit_ms) return usage();
    } else {
      return usage();
    }
  }
  brim::SetupOptions options;
  if (service_time_limit_ms) {
    options.account.api.request_time_limit = std::chrono::milliseconds(*service_time_limit_ms);
  }
  auto skill_origins = brim::skill_origins_from_environment();
  if (!skill_origins) {
    std::fprintf(stderr, "brimvellion-commands: %s\n", skill_origins.error().c_str());
    return 2;
  }
  options.skills.origins = std::move(*skill_origins);

  // A reader that goes away must not kill the runner while replies are being written.
  std::signal(SIGPIPE, SIG_IGN);

  brim::WorkerPool pool;
  auto ui = std::make_shared<brim::UiQueue>();
  auto output = std::make_shared<Output>();
  auto app = std::make_shared<RunnerApp>(ui, output, pool, std::move(opener_log));

  auto state = brim::setup_application_state(app, std::move(options));
  if (!state) {
    std::fprintf(stderr, "%s\n", brim::setup_failure_message(state.error()).c_str());
    brim::flush_and_exit(brim::kSetupFailureExitCode);
  }

  // Serving (and its connection file written) before the first line is read, so the reply to a
  // first call proves the file is in place.
  std::unique_ptr<brim::mcp::AgentEndpoint> endpoint;
  if (mcp_endpoint) {
    brim::mcp::AgentEndpointOptions endpoint_options;
    if (mcp_idle_seconds)
      endpoint_options.session_idle_limit = std::chrono::seconds(*mcp_idle_seconds);
    endpoint = brim::start_agent_endpoint(*state, app->asset_scope(), std::move(endpoint_options));
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto runner = std::make_shared<Runner>(brim::commands::CommandEnv{*state, app}, ui, output, loop);
  std::thread reader([ui, runner, &endpoint, shared = *state] {
    std::string line;
    while (std::getline(std::cin, line)) {
      ui->post([runner, line = std::move(line)] { runner->handle_line(line); });
    }
    // Skill downloads end at once (their calls answer with the failure), the endpoint stops
    // next (its calls get a bounded time; one stuck on a silent service is left behind), then
    // the replies still due are waited for.
    brim::cancel_downloads_at_exit(shared);
    if (endpoint) endpoint->stop();
    ui->post([runner] { runner->end_of_input(); });
  });

  g_main_loop_run(loop);
  reader.join();
  g_main_loop_unref(loop);
  if (endpoint) endpoint->stop();
  // The generation observer's threads are detached and may still be working (or waiting for a
  // due job): end the process without running static destructors under them.
  brim::flush_and_exit(0);
}
