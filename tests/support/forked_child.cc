#include "support/forked_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace brim::testing {

namespace {

// Set in a child started by run_afresh: the test whose run_afresh call is to run its body.
constexpr const char* kAfreshVariable = "BRIM_RUN_AFRESH";

struct ChildPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

ChildPipes open_child_pipes() {
  ChildPipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(pipes.err, O_CLOEXEC) != 0) {
    ::close(pipes.out[0]);
    ::close(pipes.out[1]);
    throw std::runtime_error("pipe failed");
  }
  // Whatever this process has buffered would otherwise be written twice.
  std::cout.flush();
  std::fflush(nullptr);
  return pipes;
}

// In the child, between fork and the body or exec: only async-signal-safe calls.
void put_child_on_pipes(const ChildPipes& pipes) {
  ::dup2(pipes.out[1], 1);
  ::dup2(pipes.err[1], 2);
}

// Collects the child's output until it ends; kills it once it has been silent and alive for
// `grace_seconds`.
ForkedOutcome collect(pid_t pid, const ChildPipes& pipes, int grace_seconds) {
  ::close(pipes.out[1]);
  ::close(pipes.err[1]);

  ForkedOutcome outcome;
  pollfd fds[2] = {{pipes.out[0], POLLIN, 0}, {pipes.err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  bool killed = false;
  while (open_pipes > 0) {
    const int ready = ::poll(fds, 2, grace_seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  while (::waitpid(pid, &outcome.wait_status, 0) < 0 && errno == EINTR) {
  }
  outcome.ended = !killed;
  return outcome;
}

std::string current_test_name() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) throw std::logic_error("run_afresh is for the body of a test");
  return std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

ForkedOutcome run_forked(const std::function<void()>& body, int grace_seconds) {
  const ChildPipes pipes = open_child_pipes();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    put_child_on_pipes(pipes);
    body();
    ::_exit(77);
  }
  return collect(pid, pipes, grace_seconds);
}

namespace {

// In the child that a run_afresh or start_afresh call started: runs `body` and ends the child
// (77 when the body returns). Elsewhere: the name of the calling test.
std::string run_body_if_afresh(const std::function<void()>& body) {
  std::string test = current_test_name();
  if (const char* wanted = std::getenv(kAfreshVariable); wanted && test == wanted) {
    // The test has run up to the call again; the body ends it.
    ::unsetenv(kAfreshVariable);
    body();
    std::fflush(nullptr);
    ::_exit(77);
  }
  return test;
}

// Starts this test binary again, running only `test`, with its output on `pipes` (else on ours).
pid_t exec_afresh(const std::string& test, const ChildPipes* pipes) {
  // Everything the child needs is made before the fork: between fork and exec the child may
  // only make async-signal-safe calls, since another thread may hold the allocator's lock.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  const std::string marker = std::string(kAfreshVariable) + "=";
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with(marker)) variables.emplace_back(variable);
  }
  variables.push_back(marker + test);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (pipes) put_child_on_pipes(*pipes);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ForkedOutcome run_afresh(const std::function<void()>& body, int grace_seconds) {
  const std::string test = run_body_if_afresh(body);
  const ChildPipes pipes = open_child_pipes();
  return collect(exec_afresh(test, &pipes), pipes, grace_seconds);
}

pid_t start_afresh(const std::function<void()>& body) {
  const std::string test = run_body_if_afresh(body);
  std::cout.flush();
  std::fflush(nullptr);
  return exec_afresh(test, nullptr);
}

}  // namespace brim::testing
