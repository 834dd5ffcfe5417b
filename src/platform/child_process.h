// Running another program without a shell: the program is looked up on PATH, its arguments go
// one by one, and it starts with default signal dispositions and an empty signal mask (this
// process ignores SIGPIPE, and an ignored signal would otherwise be inherited through exec).
//
// Any thread may call these; the calling thread blocks until the program has ended or its time
// is up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace brim::platform {

// What a finished program left: its wait status and everything it wrote.
struct ProgramOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // standard output
  std::string err;      // standard error
  // The time limit came first: the program's process group was killed (SIGKILL) and the program
  // reaped; the outputs hold what came before.
  bool timed_out = false;

  // True when the program exited by itself with code 0 within its time.
  bool succeeded() const;
};

// Runs `argv[0]` (looked up on PATH when it holds no slash) with `argv` as its argument vector,
// standard input empty (/dev/null), standard output and standard error captured, this process's
// environment and working folder, and no descriptor above 2 inherited. The program starts in a
// process group of its own, so that whatever it starts in turn can be ended with it.
//
// Waits until the program has ended and both of its outputs are closed, at most `time_limit`;
// then the whole process group is killed with SIGKILL, the program is reaped and the output says
// `timed_out`. Fails only when the program cannot be started, with the errno of the failure
// (ENOENT when it is not found).
std::expected<ProgramOutput, int> run_program(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds time_limit);

}  // namespace brim::platform
