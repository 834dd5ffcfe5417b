// Running a program without a shell: arguments reach it one by one, both outputs come back whole,
// it starts clean of this process's signal settings and descriptors, in a process group of its
// own, and its time limit ends the whole group.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace brim::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Far more than any program here takes, unless the test is about the limit.
constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(20);

// The signal mask of one line of /proc/self/status ("SigIgn:\t0000000000001000"), limited to
// the standard signals 1 to 31 (bit n-1 for signal n). The C library keeps two real-time signals
// of its own ignored in a spawned child; those are not ours to reset.
unsigned long standard_signals(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":\t");
  if (at == std::string::npos) return ~0ul;
  return std::stoul(status.substr(at + key.size() + 2, 16), nullptr, 16) & 0x7fffffffu;
}

TEST(RunProgram, PassesArgumentsVerbatimAndCapturesBothOutputs) {
  // Shell characters in an argument are just bytes: nothing interprets them.
  auto run = run_program({"sh", "-c", "printf '%s|' \"$@\"; printf err >&2; exit 3", "sh", "a b",
                          "$HOME", "'; rm -rf x", ""},
                         kLimit);
  ASSERT_TRUE(run) << os_error_text(run.error());
  EXPECT_EQ(run->out, "a b|$HOME|'; rm -rf x||");
  EXPECT_EQ(run->err, "err");
  ASSERT_TRUE(WIFEXITED(run->wait_status));
  EXPECT_EQ(WEXITSTATUS(run->wait_status), 3);
  EXPECT_FALSE(run->succeeded());

  auto ok = run_program({"true"}, kLimit);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded());

  // Killed by a signal is not success either.
  auto killed = run_program({"sh", "-c", "kill -TERM $$"}, kLimit);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(killed->wait_status));
  EXPECT_FALSE(killed->succeeded());
}

TEST(RunProgram, LargeOutputsOnBothStreamsDoNotStall) {
  // Far more than a pipe holds, on both streams at once.
  auto run = run_program(
      {"sh", "-c", "head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait"}, kLimit);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 3000000u);
  EXPECT_EQ(run->err.size(), 3000000u);
}

TEST(RunProgram, ProgramsAreFoundOnPathAndAMissingOneIsReported) {
  TempDir bin;
  testing::write_file(bin / "brim-fake-tool", "#!/bin/sh\necho found \"$1\"\n");
  ::chmod((bin / "brim-fake-tool").c_str(), 0755);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto run = run_program({"brim-fake-tool", "x"}, kLimit);
  ASSERT_TRUE(run) << os_error_text(run.error());
  EXPECT_EQ(run->out, "found x\n");

  auto missing = run_program({"brim-no-such-program"}, kLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(run_program({}, kLimit).error(), EINVAL);
}

TEST(RunProgram, ChildStartsWithDefaultSignalsEmptyInputAndNoStrayDescriptors) {
  // This process ignores SIGPIPE (as the runner and the application do) and blocks SIGUSR1 on
  // this thread; the child sees neither.
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  // A descriptor opened without close-on-exec.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  auto status = run_program({"cat", "/proc/self/status"}, kLimit);
  auto input = run_program({"cat"}, kLimit);
  auto fd_check = run_program({"test", "-e", "/proc/self/fd/" + std::to_string(stray)}, kLimit);

  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(status);
  EXPECT_EQ(standard_signals(status->out, "SigIgn"), 0u);
  EXPECT_EQ(standard_signals(status->out, "SigBlk"), 0u);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->succeeded());
  EXPECT_EQ(input->out, "");
  ASSERT_TRUE(fd_check);
  EXPECT_FALSE(fd_check->succeeded()) << "descriptor " << stray << " reached the child";
}

// True once `pid` has ended (gone, or a zombie nobody has reaped yet), waiting up to 5 s.
bool child_process_test_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunProgram, ChildLeadsAProcessGroupOfItsOwn) {
  // Fields 1 and 5 of /proc/<pid>/stat: the process id and its group's.
  auto run = run_program({"sh", "-c", "set -- $(cat /proc/$$/stat); echo \"$1 $5\""}, kLimit);
  ASSERT_TRUE(run);
  const auto space = run->out.find(' ');
  ASSERT_NE(space, std::string::npos) << run->out;
  const pid_t pid = std::stoi(run->out.substr(0, space));
  const pid_t group = std::stoi(run->out.substr(space + 1));
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, ::getpgrp());
}

TEST(RunProgram, TheTimeLimitKillsTheProgramAndEverythingItStarted) {
  struct Case {
    std::string name;
    std::string script;  // prints the id of a process it leaves running, then a line break
    bool killed;         // the program itself was still running at the limit
  };
  const std::vector<Case> cases = {
      {"never ends", "sleep 30 & echo $!; wait", true},
      // Ends at once, but what it started holds the outputs open.
      {"leaves a child with its outputs", "sleep 30 & echo $!", false},
      // Closes its outputs, then never ends.
      {"closes its outputs", "echo $$; exec >&- 2>&-; sleep 30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_program({"sh", "-c", c.script}, std::chrono::milliseconds(300));
    ASSERT_TRUE(run) << os_error_text(run.error());
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->succeeded());
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(run->wait_status));
      EXPECT_EQ(WTERMSIG(run->wait_status), SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(run->wait_status));
    }
    // What came before the limit is kept; the process it names is gone with the group.
    ASSERT_TRUE(run->out.ends_with("\n")) << run->out;
    const pid_t left = std::stoi(run->out);
    EXPECT_TRUE(child_process_test_gone(left)) << "process " << left << " still runs";
  }
}

}  // namespace
}  // namespace brim::platform
