#include "shell/plugins/restart.h"

#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "desktop_core/graph/core.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "platform/process_image.h"
#include "shell/window/setup_step.h"
#include "shell/window/shell.h"

namespace brim::shell {

namespace {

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

}  // namespace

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
    std::ifstream file("/proc/" + std::string(name) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    if (restart_parent_of(text.str()) == self) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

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
  while (!child_processes().empty() && std::chrono::steady_clock::now() < reap_until) {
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
