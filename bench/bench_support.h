// Small pieces the benchmark programs share.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop_core/graph/core.h"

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

}  // namespace brim::bench
