// Drives a brimvellion-commands process for tests: one private home folder, calls written as
// JSON lines, replies and events read back as lines.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brim::testing {

class RunnerProcess {
 public:
  struct Options {
    // Variables to set (a value) or unset (nullopt) on top of the private home's HOME,
    // XDG_DATA_HOME and XDG_CONFIG_HOME. PUBLIC_BRIMVELLION_API_URL, the two
    // BRIMVELLION_TEST_SKILL_*_ORIGIN variables, the proxy variables, DBUS_SESSION_BUS_ADDRESS
    // and XDG_RUNTIME_DIR are unset unless given here.
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    // A program (by its absolute path) and its arguments that start the runner in their place,
    // the runner's path and arguments following them: e.g. a sandbox of its own.
    std::vector<std::string> launcher = {};
  };

  // What one call brought back: the event lines written before its reply, and the reply line.
  struct Exchange {
    std::vector<std::string> events;
    std::string reply;
    nlohmann::json json() const;  // the reply parsed
  };

  struct Finished {
    std::vector<std::string> lines;  // every line written after the last call
    int exit_code = -1;
    std::string stderr_text;
  };

  RunnerProcess(const std::filesystem::path& home, Options options);
  explicit RunnerProcess(const std::filesystem::path& home) : RunnerProcess(home, Options{}) {}
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Writes one raw line (a newline is added).
  void send_line(std::string_view line);
  // Sends {"id": n, "cmd": cmd, "args": args} with a fresh id and reads up to its reply.
  Exchange call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  // Reads lines up to the reply whose id is `id`.
  Exchange read_until_reply(const nlohmann::json& id);
  // Reads one line; nullopt at the end of the output.
  std::optional<std::string> read_line();
  // Ends the input, reads what is left and waits for the process.
  Finished finish();
  // The runner's process id; -1 once it has been waited for.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::filesystem::path stderr_path_;
  std::string buffer_;
  int next_id_ = 1;
};

// Sends every line, ends the input and collects the whole output.
RunnerProcess::Finished run_lines(const std::filesystem::path& home,
                                  const std::vector<std::string>& lines,
                                  RunnerProcess::Options options = {});

}  // namespace brim::testing
