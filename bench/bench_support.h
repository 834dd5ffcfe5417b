// Small pieces the benchmark programs share.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop_core/graph/core.h"

extern char** environ;

namespace brim::bench {

// Runs SQL on a fixture connection; a fixture that cannot be built ends the program.
inline void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", err ? err : "sqlite3_exec failed");
    std::abort();
  }
}

// A desktop core without the generation observer's threads, which no benchmark uses.
inline std::shared_ptr<DesktopCore> headless_core() {
  DesktopCoreOptions options;
  options.spawn_observer = nullptr;
  return start_desktop_core("https://api.example.test", nullptr, nullptr, false, options);
}

// Runs a program found on PATH with its standard output discarded; true when it exited with 0.
inline bool run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brim::bench
