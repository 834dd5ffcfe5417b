/*
 * Test harness that runs the real shell in this process and launches the real executable as a
 * child process. run builds the startup context, starts the shell on the calling thread and, once
 * the shell reports ready, starts a driver thread. That thread waits for the start page, then uses
 * page, on_ui, wait_for_event and wait_until, which all reach the shell by posting to the shell's
 * queue and blocking. Recorded native events are shared with the driver through mutex_ and
 * changed_. launch_brimvellion runs the executable with a changed environment and collects its
 * exit code and stderr.
 */
#include "shell_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/window/main_window.h"
#include "shell/window/run.h"

extern char** environ;

namespace brim::testing {

namespace {

// The upper bound on every wait of page, wait_for_event and wait_until.
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

// Called by the shell while the driver may be reading opened(), so every access to the list takes
// the mutex.
MsgResult<void> RecordingOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

// Always fails, so a test never reveals a real file.
MsgResult<void> RecordingOpener::reveal_item(const std::filesystem::path&) {
  return std::unexpected(std::string("not in tests"));
}

// Returns a copy taken under the lock, so the caller can read it without holding the mutex.
std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// Members are built in declaration order, so home_ already exists when cache_ points
// XDG_CACHE_HOME into its .cache folder.
ShellHarness::ShellHarness(Options options)
    : options_(std::move(options)),
      cache_("XDG_CACHE_HOME", (home_.home() / ".cache").string()),
      api_url_("PUBLIC_BRIMVELLION_API_URL", std::nullopt) {}

int ShellHarness::run(const std::function<void(ShellHarness&)>& driver) {
  auto context = shell::build_context_on_startup_thread();
  if (!context) {
    ADD_FAILURE() << context.error();
    return -1;
  }
  std::thread driver_thread;
  shell::ShellOptions options;
  options.arguments = options_.arguments;
  options.opener = opener_;
  // Runs on the user-interface thread once the shell exists; the driver thread starts only from
  // here, so the driver never sees a null shell_ or app_.
  options.on_ready = [&](shell::Shell& shell) {
    shell_ = &shell;
    *live_ = &shell;
    app_ = shell.app();
    for (const auto& event : options_.watched_events) {
      // Each listener appends under mutex_ and wakes every waiter of wait_for_event.
      shell.events().listen(event, [this, event](std::string_view payload) {
        std::lock_guard lock(mutex_);
        events_[event].emplace_back(payload);
        changed_.notify_all();
      });
    }
    driver_thread = std::thread([this, &driver] {
      // The start page is ready once its script has shown the replies it asked for.
      const bool ready = [&] {
        // At most 300 polls 100 ms apart, so about 30 s plus the time of each page call.
        for (int attempt = 0; attempt < 300; ++attempt) {
          auto done = page("return document.body?.dataset.ready === 'true';");
          if (done && *done == true) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
      }();
      if (ready) {
        driver(*this);
      } else {
        auto state = page("return [location.href, document.getElementById('ping')?.textContent];");
        ADD_FAILURE() << "the start page never became ready: "
                      << (state ? state->dump() : state.error());
      }
      // Not waited for: the application may have ended already (its last window closed).
      app_->post([live = live_] {
        if (*live) (*live)->quit();
      });
    });
  };
  // Blocks this thread as the user-interface thread until the application ends.
  const int status = shell::application_builder(*context, options_.updater, options_.executable)
                         .run(*context, std::move(options));
  *live_ = nullptr;
  // Joined only after run returns; a driver still posting work then keeps the queue through app_.
  if (driver_thread.joinable()) driver_thread.join();
  shell_ = nullptr;
  return status;
}

// The lambda captures task and done by reference; that is valid because this call blocks until
// set_value has run on the user-interface thread.
void ShellHarness::on_ui(const std::function<void(shell::Shell&)>& task) {
  std::promise<void> done;
  auto* shell = shell_;
  app_->post([&] {
    task(*shell);
    done.set_value();
  });
  done.get_future().wait();
}

// The promise is fulfilled either at once with "no window" or later by the page's reply callback.
// The reply text is then parsed as JSON.
MsgResult<nlohmann::json> ShellHarness::page(const std::string& body) {
  std::promise<MsgResult<std::string>> result;
  on_ui([&](shell::Shell& shell) {
    auto* window = shell.main_window();
    if (!window) {
      result.set_value(std::unexpected(std::string("no window")));
      return;
    }
    window->call_async_function(
        body, [&](MsgResult<std::string> value) { result.set_value(std::move(value)); });
  });
  auto future = result.get_future();
  if (future.wait_for(kPatience) != std::future_status::ready) {
    std::abort();  // the promise is referenced by the pending call: nothing safe to return
  }
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  return nlohmann::json::parse(*text);
}

// operator[] creates an empty list for an event not seen yet. After the timeout the payloads seen
// so far are returned even if fewer than count, so the caller's comparison reports the shortfall.
std::vector<std::string> ShellHarness::wait_for_event(const std::string& event, std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kPatience, [&] { return events_[event].size() >= count; });
  return events_[event];
}

std::vector<std::string> ShellHarness::events(const std::string& event) {
  std::lock_guard lock(mutex_);
  return events_[event];
}

// The predicate runs on the user-interface thread, about every 50 ms, until it holds or kPatience
// has passed.
bool ShellHarness::wait_until(const std::function<bool(shell::Shell&)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    bool now = false;
    on_ui([&](shell::Shell& shell) { now = ready(shell); });
    if (now) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Launch launch_brimvellion(const std::vector<std::string>& arguments,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::filesystem::path& scratch) {
  std::vector<std::string> entries;
  // An entry without '=' has find return npos, so the whole entry is taken as the name.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // Any variable named in env is dropped here; a set value is added back below and nullopt
    // leaves it out, which unsets it.
    if (!env.contains(std::string(name))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  // Taken only after entries is complete, so the pointers stay valid while the vector no longer
  // grows.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {std::string(BRIM_BIN_DIR) + "/brimvellion"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::filesystem::create_directories(scratch);
  const auto stderr_path = scratch / "brimvellion-stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin and stdout go to /dev/null. Stderr goes to a file truncated on each launch, so
  // stderr_text holds only this launch's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Launch launch;
  if (spawned != 0) {
    launch.stderr_text = "could not start brimvellion";
    return launch;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polls every 20 ms rather than blocking, so the deadline can kill the child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A killed child gets 128 plus the signal, so a kill on the deadline by SIGKILL (9) gives 137.
  launch.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  launch.stderr_text = read_file(stderr_path);
  return launch;
}

// Records a non-fatal failure with the error text and returns JSON null, so the test goes on.
nlohmann::json value_of(const MsgResult<nlohmann::json>& result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result ? *result : nlohmann::json();
}

}  // namespace brim::testing
