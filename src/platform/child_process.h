// Running another program without a shell: the program is looked up on PATH, its arguments go
// one by one, and it starts with default signal dispositions and an empty signal mask (this
// process ignores SIGPIPE, and an ignored signal would otherwise be inherited through exec).
//
// Any thread may call these; the calling thread blocks until the program has ended.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace brim::platform {

// What a finished program left: its wait status and everything it wrote.
struct ProgramOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // standard output
  std::string err;      // standard error

  // True when the program exited by itself with code 0.
  bool succeeded() const;
};

// Runs `argv[0]` (looked up on PATH when it holds no slash) with `argv` as its argument vector,
// standard input empty (/dev/null), standard output and standard error captured, this process's
// environment and working folder, and no descriptor above 2 inherited. Waits until the program
// has ended and both of its outputs are closed, without a time limit. Fails only when the program
// cannot be started, with the errno of the failure (ENOENT when it is not found).
std::expected<ProgramOutput, int> run_program(const std::vector<std::string>& argv);

}  // namespace brim::platform
