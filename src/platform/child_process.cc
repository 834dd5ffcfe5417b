#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "platform/file_info.h"

extern char** environ;

namespace brim::platform {

namespace {

// The spawn attributes and file actions, released together.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

std::expected<PipeEnds, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

using ChildClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up, for poll(); 0 once it has passed.
int child_ms_until(ChildClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

// Reads both outputs until each is closed or `deadline` has passed (false). Neither may fill up
// while we wait on the other.
bool drain_outputs(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err,
                   ChildClock::time_point deadline) {
  char buf[16384];
  while (out_fd || err_fd) {
    if (ChildClock::now() >= deadline) return false;
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, child_ms_until(deadline)) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    UniqueFd* owners[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return true;
}

// Waits for `pid` to end until `deadline`: its wait status, nullopt when the time ran out, or the
// errno of a failed wait. The outputs are closed by now, so the program is normally ending
// already; a short sleep between looks costs little.
std::expected<std::optional<int>, int> child_wait_until(pid_t pid,
                                                        ChildClock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::unexpected(errno);
    const auto now = ChildClock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<ChildClock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Kills the program's whole process group and reaps the program. Until it is reaped its id, and
// so the group's, cannot be given to anyone else.
std::expected<int, int> child_kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

}  // namespace

bool ProgramOutput::succeeded() const {
  return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<ProgramOutput, int> run_program(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds time_limit) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(EINVAL);
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnSetup setup;
  // Every signal back to its default, none blocked: the child must not inherit our SIG_IGN of
  // SIGPIPE, nor the mask of whichever thread happens to start it.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  // A group of its own (its id is the child's), which the time limit can kill whole.
  posix_spawnattr_setpgroup(setup.attr(), 0);
  posix_spawnattr_setflags(setup.attr(),
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write.get(), 2);
  // Descriptors that someone opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const auto deadline = ChildClock::now() + time_limit;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  // Our copies of the write ends must go, or the outputs never close.
  out_pipe->write.reset();
  err_pipe->write.reset();

  ProgramOutput output;
  if (drain_outputs(out_pipe->read, err_pipe->read, output.out, output.err, deadline)) {
    auto ended = child_wait_until(pid, deadline);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      output.wait_status = **ended;
      return output;
    }
  }
  output.timed_out = true;
  auto killed = child_kill_and_reap(pid);
  if (!killed) return std::unexpected(killed.error());
  output.wait_status = *killed;
  return output;
}

}  // namespace brim::platform
