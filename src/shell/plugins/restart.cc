#include "shell/plugins/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop_core/graph/core.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "platform/file_info.h"
#include "platform/process_image.h"
#include "shell/window/setup_step.h"
#include "shell/window/shell.h"

namespace brim::shell {

namespace {

// A stat line is a few hundred bytes; the parent's pid comes within its first hundred or so.
constexpr std::size_t kRestartStatReadLimit = 4096;

// The parent's pid in /proc/{pid}/stat: the fourth field, after the command name in brackets
// (which may hold blanks and brackets itself, so it is read from the last ')').
std::optional<pid_t> restart_parent_of(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 4);  // ") S " then the ppid
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc()) return std::nullopt;
  return parent;
}

// The processes whose parent is this process, ended ones not yet reaped included (/proc).
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const std::string path = "/proc/" + std::string(name) + "/stat";
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) continue;
    const auto text = platform::read_at_most(file.get(), kRestartStatReadLimit);
    if (text && restart_parent_of(*text) == self) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// Whether this process still has a child, running or ended but not yet reaped. Reaps nothing
// (WNOWAIT), so GLib's child watches still collect what they watch.
bool has_child_process() {
  siginfo_t info{};
  while (true) {
    const int result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (result == 0) return true;
    if (errno != EINTR) return false;  // ECHILD: none left
  }
}

}  // namespace

void restart_application(Shell& shell, const std::filesystem::path& executable,
                         const std::string& argv0, commands::Responder responder) {
  // (1) Background work: nothing new starts, and what runs gets its time to finish (this thread
  // waits; the jobs never wait for it).
  const auto deadline = std::chrono::steady_clock::now() + kRestartDrainLimit;
  mcp::AgentEndpoint* endpoint = running_agent_endpoint();
  const AppState* state = shell.state();
  ObserverGate* observer = state && state->core ? &state->core->observer_gate() : nullptr;
  bool drained = shell.pool().drain(deadline);
  if (endpoint) drained = endpoint->drain(deadline) && drained;
  if (observer) drained = observer->drain(deadline) && drained;
  if (!drained) {
    shell.pool().resume();
    if (endpoint) endpoint->resume();
    if (observer) observer->resume();
    responder.reject(std::string(kRestartBusyText));
    return;
  }

  // (2) The web processes end with the web view's context; GLib's child watches reap them while
  // the main loop runs.
  shell.drop_window_and_web_context();
  const auto reap_until = std::chrono::steady_clock::now() + kRestartReapLimit;
  while (has_child_process() && std::chrono::steady_clock::now() < reap_until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
  for (const pid_t child : child_processes()) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  // (3) The program alone: the arguments of this start (a spent sign-in link) stay behind.
  platform::exec_fresh_image(executable, {argv0});
}

}  // namespace brim::shell
