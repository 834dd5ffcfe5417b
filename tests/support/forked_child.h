// Runs a piece of test code in a child process, for code that ends the process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace brim::testing {

struct ForkedOutcome {
  bool ended = false;   // false: the child was still running after the grace period and was killed
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // everything the child wrote to stdout
  std::string err;      // everything the child wrote to stderr
};

// Forks, runs `body` in the child with stdout and stderr on pipes, and collects both until the
// child ends. A body that returns ends the child with status 77. A child that stays silent and
// alive for `grace_seconds` is killed, so a hang fails the test instead of stalling the suite.
ForkedOutcome run_forked(const std::function<void()>& body, int grace_seconds = 30);

// As run_forked, for code that loads WebKit, but the child is a new run of this test binary
// that runs only the calling test: the test runs again up to this call, which then runs `body`
// (so what comes before the call must be safe to run twice, and a test makes one such call).
// WebKit's libraries start a thread of their own when they are loaded; a child merely forked while
// that thread held its allocator's lock would wait on the lock forever.
ForkedOutcome run_afresh(const std::function<void()>& body, int grace_seconds = 30);

// As run_afresh, for a test that watches the child itself: starts it with its output on this
// process's and returns its pid, to be waited for by the caller.
pid_t start_afresh(const std::function<void()>& body);

}  // namespace brim::testing
