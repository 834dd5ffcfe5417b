/*
 * Starts the brimvellion-commands binary as a child with a rebuilt environment, its stdin and
 * stdout on pipes and its stderr in a file under the home folder. Each call takes an id from a
 * counter, is written as one JSON line, and has every other line gathered as an event until a line
 * carries the same id. read_line keeps the bytes read past the last newline in a shared buffer, so
 * calls and finish see the lines in order. finish closes stdin, drains what is left, reaps the
 * child and reads its stderr file; the destructor calls finish while the child is unreaped.
 */
#include "support/runner_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "common/json_writer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brim::testing {

namespace fs = std::filesystem;

namespace {

// True when `entry`, a NAME=value string, sets one of the listed names; the '=' check keeps
// HOMEPATH=x from counting as HOME.
bool controlled(std::string_view entry) {
  static constexpr std::string_view kNames[] = {
      "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PUBLIC_BRIMVELLION_API_URL",
      "BRIMVELLION_TEST_SKILL_WEB_ORIGIN", "BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN", "HTTPS_PROXY",
      "https_proxy", "HTTP_PROXY", "http_proxy",
      // The developer's session bus and runtime folder (and with them the keyring) stay out of
      // reach unless a test hands in its own.
      "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  for (auto name : kNames) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

nlohmann::json RunnerProcess::Exchange::json() const { return nlohmann::json::parse(reply); }

RunnerProcess::RunnerProcess(const fs::path& home, Options options) {
  // A runner that has ended must fail a write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The options are merged on top of these three, so a test may replace or unset (nullopt) even
  // HOME.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
  };
  for (auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    // A variable the options name is theirs alone: set once, or unset.
    const std::string_view entry(*e);
    // An entry without '=' gives npos here, so its whole text is taken as the name.
    const auto name = entry.substr(0, entry.find('='));
    if (!controlled(entry) && !env.contains(std::string(name))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    // Nullopt values are left out, which together with the filtering above leaves the variable
    // unset.
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string exe = std::string(BRIM_BIN_DIR) + "/brimvellion-commands";
  // With a launcher, argv[0] is the launcher's program and the runner's path becomes one of its
  // arguments; spawn_piped does no PATH search, so both paths must be absolute.
  std::vector<std::string> args = options.launcher;
  args.push_back(exe);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  stderr_path_ = home / "runner-stderr.txt";
  // The home folder must exist before the spawn opens the stderr file inside it.
  fs::create_directories(home);
  const PipedChild child = spawn_piped(argv.data(), envp.data(), &stderr_path_);
  pid_ = child.pid;
  to_child_ = child.to_child;
  from_child_ = child.from_child;
}

RunnerProcess::~RunnerProcess() {
  if (pid_ > 0) finish();
}

void RunnerProcess::send_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(to_child_, data.data() + done, data.size() - done);
    // With SIGPIPE ignored, a write to a runner that has closed its input fails here instead of
    // ending the test process.
    if (n <= 0) throw std::runtime_error("the runner stopped reading");
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> RunnerProcess::read_line() {
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    // End of output and a read error both end the stream; an unterminated last line stays in the
    // buffer and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

RunnerProcess::Exchange RunnerProcess::read_until_reply(const nlohmann::json& id) {
  Exchange exchange;
  while (auto line = read_line()) {
    // Each line must be JSON, since parse throws on anything else; ids are compared as JSON
    // values, so an id of 3 does not match a reply id of "3".
    auto parsed = nlohmann::json::parse(*line);
    if (parsed.contains("id") && parsed["id"] == id) {
      exchange.reply = *line;
      return exchange;
    }
    exchange.events.push_back(*line);
  }
  throw std::runtime_error("the runner ended before replying to " + id.dump());
}

RunnerProcess::Exchange RunnerProcess::call(std::string_view cmd, const nlohmann::json& args) {
  // Ids start at 1 and rise by one for each call on this runner.
  const int id = next_id_++;
  nlohmann::json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
  send_line(json::to_compact(line));
  return read_until_reply(id);
}

RunnerProcess::Finished RunnerProcess::finish() {
  Finished finished;
  // Closing the input first lets a runner that stops at end of input exit, so the drain below
  // reaches end of output.
  if (to_child_ >= 0) {
    ::close(to_child_);
    to_child_ = -1;
  }
  while (auto line = read_line()) finished.lines.push_back(std::move(*line));
  ::close(from_child_);
  from_child_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A death by signal is reported as 128 plus the signal number: SIGKILL (9) gives 137.
  finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  finished.stderr_text = read_file(stderr_path_);
  return finished;
}

RunnerProcess::Finished run_lines(const fs::path& home, const std::vector<std::string>& lines,
                                  RunnerProcess::Options options) {
  // If a send throws, the destructor still closes the input and reaps the child.
  RunnerProcess runner(home, std::move(options));
  for (const auto& line : lines) runner.send_line(line);
  return runner.finish();
}

}  // namespace brim::testing
