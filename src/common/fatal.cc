#include "common/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace brim {

namespace {

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

void fatal_exit(std::string_view message) {
  // Through stdio, so the message lands after anything this program wrote to stderr before.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  flush_standard_streams();
  ::_exit(kFatalExitStatus);
}

void flush_and_exit(int status) {
  flush_standard_streams();
  ::_exit(status);
}

}  // namespace brim
