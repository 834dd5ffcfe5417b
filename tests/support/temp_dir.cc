/*
 * Builds the test fixtures: a temporary folder made with mkdtemp and removed with its contents,
 * guards that set an environment variable or the working folder and put back what was there, file
 * helpers, and a spawn helper that starts a child with its stdin and stdout on pipes. FakeHome
 * stacks a TempDir and three ScopedEnv guards; members are built in declaration order and
 * destroyed in reverse, so dir_ exists before the guards take its path and outlives them.
 * ForeignLockHolder uses spawn_piped to run the lock helper and reads its one-line report.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brim::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "brim-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place and creates the folder with owner-only permissions.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(pattern);
}

TempDir::~TempDir() {
  // Errors are gathered in `ec` instead of being thrown, and the walk stops at its first error.
  std::error_code ec;
  // Folders made read-only by a test must become writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are skipped, since adding permissions follows the link and would change
    // a folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The root is given write access too, because the walk only visits what is inside it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied now, since the pointer getenv returns may not survive the setenv
  // below.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before the guard is unset again, not set to an empty value.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const fs::path& folder) : old_(fs::current_path()) {
  fs::current_path(folder);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // Errors are ignored here, for example when the old folder has been removed meanwhile.
  fs::current_path(old_, ec);
}

FakeHome::FakeHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()) {}

fs::path app_data_under(const fs::path& home) {
  return home / ".local/share/com.brimvellion.desktop";
}

fs::path FakeHome::app_data() const { return app_data_under(dir_.path()); }

void write_file(const fs::path& path, const std::string& content) {
  // A bare file name has no parent path, so no folder is created for it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PipedChild spawn_piped(char* const argv[], char* const envp[], const fs::path* stderr_path) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are duplicated onto 0 and 1 in the child; the originals are O_CLOEXEC, so only
  // the duplicates survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (stderr_path) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  PipedChild child;
  // argv[0] is used as a path as it stands; posix_spawn does no PATH search.
  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, envp);
  // After the spawn our copies of the child's ends are closed, so reading from_child sees end of
  // file once the child closes its output or exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error(std::string("could not start ") + argv[0] + ": " + std::strerror(rc));
  }
  child.to_child = in_pipe[1];
  child.from_child = out_pipe[0];
  return child;
}

ForeignLockHolder::ForeignLockHolder(const fs::path& folder) {
  std::string exe = std::string(BRIM_BIN_DIR) + "/brim-lock-holder";
  std::string arg = folder.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  // The helper inherits this process's environment and standard error.
  const PipedChild child = spawn_piped(argv, environ);
  pid_ = child.pid;
  to_child_ = child.to_child;
  // Reads one byte at a time up to the newline; if the helper ends first, whatever was read stays
  // the report and holding_ stays false.
  char c;
  while (::read(child.from_child, &c, 1) == 1 && c != '\n') report_.push_back(c);
  ::close(child.from_child);
  holding_ = report_ == "locked";
}

void ForeignLockHolder::release() {
  // Closing the helper's stdin ends its read loop, so it exits and gives up the lock; the wait
  // makes the lock free before this returns. A second call does nothing, as both handles are reset
  // to -1.
  if (to_child_ >= 0) {
    ::close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

ForeignLockHolder::~ForeignLockHolder() { release(); }

}  // namespace brim::testing
