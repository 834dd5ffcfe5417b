// Runs the desktop application inside a GUI test: the application on the test's main thread
// (which becomes the user-interface thread), the test's steps on a driver thread that talks to
// the page and to the shell, and the real executable as child processes for second launches.
//
// Only for binaries run through tests/support/gui_session.sh (own display, own session bus).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/opener.h"
#include "shell/updater/updater.h"
#include "shell/window/shell.h"
#include "support/temp_dir.h"

namespace brim::testing {

// Accepts every link and remembers it.
class RecordingOpener : public platform::Opener {
 public:
  MsgResult<void> open_url(std::string_view url) override;
  MsgResult<void> reveal_item(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class ShellHarness {
 public:
  struct Options {
    std::vector<std::string> arguments = {"brimvellion"};
    // Native listeners the harness records.
    std::vector<std::string> watched_events;
    // The updater's settings (a test's fake server and key).
    shell::UpdaterSettings updater = shell::default_updater_settings();
    // The executable that restart starts; unset: this test binary.
    std::optional<std::filesystem::path> executable = std::nullopt;
  };

  explicit ShellHarness(Options options);
  ShellHarness() : ShellHarness(Options{}) {}

  // Runs the application; once the start page is ready, runs `driver` on another thread and
  // ends the application when it returns (unless it ended already). Returns the exit status.
  int run(const std::function<void(ShellHarness&)>& driver);

  // Driver thread: runs `body` as an async function in the page and returns its value.
  MsgResult<nlohmann::json> page(const std::string& body);
  // Driver thread: runs `task` on the user-interface thread and waits for it.
  void on_ui(const std::function<void(shell::Shell&)>& task);
  // Driver thread: waits (at most a minute) until `event` has been seen `count` times, and
  // returns the payloads seen so far.
  std::vector<std::string> wait_for_event(const std::string& event, std::size_t count);
  std::vector<std::string> events(const std::string& event);
  // Driver thread: waits (at most a minute) until `ready` holds on the user-interface thread.
  bool wait_until(const std::function<bool(shell::Shell&)>& ready);

  RecordingOpener& opener() { return *opener_; }
  const FakeHome& home() const { return home_; }

 private:
  Options options_;
  FakeHome home_;
  ScopedEnv cache_;
  ScopedEnv api_url_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  shell::Shell* shell_ = nullptr;
  // Kept so that the driver can post to the user-interface queue even once the shell is gone.
  std::shared_ptr<shell::ShellApp> app_;
  // The running shell, for tasks that may run after it has gone (user-interface thread only).
  std::shared_ptr<shell::Shell*> live_ = std::make_shared<shell::Shell*>(nullptr);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> events_;
};

// The executable build/bin/brimvellion run as a child process.
struct Launch {
  int exit_code = -1;  // 128 + signal when killed
  std::string stderr_text;
};

// Starts brimvellion with `arguments` (program excluded) in the environment of this process,
// changed by `env` (nullopt unsets), and waits for it to end (killing it after two minutes).
Launch launch_brimvellion(const std::vector<std::string>& arguments,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::filesystem::path& scratch);

// The value of a page call, or the failure text as a test failure and null.
nlohmann::json value_of(const MsgResult<nlohmann::json>& result);

}  // namespace brim::testing
