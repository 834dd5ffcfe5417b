// brim-lock-holder <project folder>
// Takes the project's ownership lock, prints "locked" (or the error) on one line, and keeps the
// lock until its standard input is closed.
#include <unistd.h>

#include <cstdio>

#include "storage/project_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stdout, "usage: brim-lock-holder <project folder>\n");
    return 2;
  }
  auto lock = brim::acquire_project_lock(argv[1], brim::HoldKind::kOwner);
  if (!lock) {
    std::fprintf(stdout, "%s: %s\n", lock.error().code.c_str(), lock.error().message.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::fprintf(stdout, "locked\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
