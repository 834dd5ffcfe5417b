// Test fixtures shared by every test binary: a private temporary folder, environment
// overrides that are undone, and a second process that holds a project lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brim::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it when dropped.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `folder` the process's working folder and restores the old one when dropped. The working
// folder is the whole process's: only for tests that run no threads of their own meanwhile.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The program's data folder under `home` (XDG_DATA_HOME at its default), where
// `mcp-connection.json` and the recent-projects list live.
std::filesystem::path app_data_under(const std::filesystem::path& home);

// A temporary home: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a TempDir.
class FakeHome {
 public:
  FakeHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path app_data() const;

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv config_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A child process started with its standard input and output on pipes to us.
struct PipedChild {
  pid_t pid = -1;
  int to_child = -1;    // its standard input
  int from_child = -1;  // its standard output
};

// Starts `argv[0]` (a path) with `envp`; its standard error goes to `stderr_path` when given,
// else stays ours. Throws std::runtime_error when it cannot be started.
PipedChild spawn_piped(char* const argv[], char* const envp[],
                       const std::filesystem::path* stderr_path = nullptr);

// Runs the brim-lock-holder helper, which takes the project lock of `folder` in its own process
// and keeps it until `release()` (or destruction).
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const std::filesystem::path& folder);
  ~ForeignLockHolder();
  // True once the helper reported that it holds the lock; otherwise its error line is kept.
  bool holding() const { return holding_; }
  const std::string& report() const { return report_; }
  void release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool holding_ = false;
  std::string report_;
};

}  // namespace brim::testing
