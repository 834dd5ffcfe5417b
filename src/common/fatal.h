// Ending the process on purpose.
//
// Both functions end the process with _exit: no static destructor and no atexit handler runs,
// and threads that are still working (detached workers, a thread blocked in a system call) are
// ended with the process instead of holding up its end. Whatever the program wrote to stdout and
// stderr through stdio or iostreams is flushed first. Any thread may call them.
#pragma once

#include <string_view>

namespace brim {

// The exit status of a failure that stops the program.
inline constexpr int kFatalExitStatus = 101;

// Writes `message` and a line end to stderr, flushes, and ends the process with status 101.
[[noreturn]] void fatal_exit(std::string_view message);

// Flushes stdout and stderr and ends the process with `status`.
[[noreturn]] void flush_and_exit(int status);

}  // namespace brim
