#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

// Reads both outputs until each is closed. Neither may fill up while we wait on the other.
void drain_outputs(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  char buf[16384];
  while (out_fd || err_fd) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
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
}

}  // namespace

bool ProgramOutput::succeeded() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<ProgramOutput, int> run_program(const std::vector<std::string>& argv) {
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
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write.get(), 2);
  // Descriptors that someone opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  // Our copies of the write ends must go, or the outputs never close.
  out_pipe->write.reset();
  err_pipe->write.reset();

  ProgramOutput output;
  drain_outputs(out_pipe->read, err_pipe->read, output.out, output.err);
  while (::waitpid(pid, &output.wait_status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return output;
}

}  // namespace brim::platform
