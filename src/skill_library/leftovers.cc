#include "skill_library/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <system_error>

#include "common/uuid.h"
#include "platform/file_info.h"
#include "platform/folder_fd.h"
#include "skill_library/installed_index.h"
#include "skill_library/library.h"
#include "skill_library/staging_lock.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRemovePrefix = "remove-";
// Field 22 of /proc/{pid}/stat is the 20th after the command's closing parenthesis.
constexpr int kStartTimeFieldAfterCommand = 20;

std::optional<std::uint64_t> leftovers_parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The names in the open folder `dir`; none when it is missing or cannot be listed.
std::vector<std::string> leftovers_names_in(int dir) {
  if (dir < 0) return {};
  auto names = platform::list_folder(dir);
  if (!names) return {};
  return std::move(*names);
}

bool is_real_folder_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SkillResult<void> LeftoverBin::open_folders() {
  ASSIGN_OR_RETURN(folders_, open_store_folders(root_));
  return {};
}

bool LeftoverBin::take(int dir, std::string_view name) {
  if (dir < 0 || !folders_.ensure_staging()) return false;
  auto uuid = try_new_uuid_v4();
  if (!uuid) return false;
  std::string aside = std::string(kRemovePrefix) + *uuid;
  if (!move_to_free_name_at(dir, name, folders_.staging(), aside)) return false;
  take_aside(std::move(aside));
  return true;
}

void LeftoverBin::take_aside(std::string name) {
  taken_.push_back(staging_dir(root_) / name);
  names_.push_back(std::move(name));
}

void LeftoverBin::empty() {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (before_delete_) before_delete_(taken_[i]);
    (void)platform::remove_tree_at(folders_.staging(), names_[i]);
  }
  names_.clear();
  taken_.clear();
}

bool take_package_dir(LeftoverBin& bin, std::string_view digest) {
  const int packages = bin.folders().packages();
  if (packages < 0 || !is_real_folder_at(packages, std::string(digest))) return false;
  return bin.take(packages, digest);
}

namespace {

// An entry of `staging` that is neither aside already nor a lock file: an install's folder is
// taken when its lock file can be locked (its install is gone), kept while it is held; without a
// lock file, it is judged by the process its name gives (the names of earlier versions).
void sweep_staging_entry(LeftoverBin& bin, const std::string& name) {
  const int staging = bin.folders().staging();
  StagingLockProbe lock = probe_staging_lock(staging, name + std::string(kStagingLockSuffix));
  switch (lock.state) {
    case StagingLockProbe::State::kHeld:
      return;
    case StagingLockProbe::State::kLocked: {
      const std::string lock_name = name + std::string(kStagingLockSuffix);
      if (bin.take(staging, name) && still_named(staging, lock_name, lock.fd.get())) {
        ::unlinkat(staging, lock_name.c_str(), 0);
      }
      return;
    }
    case StagingLockProbe::State::kMissing:
    case StagingLockProbe::State::kNotALock:
      if (!staging_owner_alive(name, bin.proc_folder())) bin.take(staging, name);
      return;
  }
}

// A lock file whose folder is gone: removed while its lock is held, kept while an install holds
// it (one that has not made its folder yet, or is about to remove the file).
void sweep_staging_lock(LeftoverBin& bin, const std::string& name) {
  const int staging = bin.folders().staging();
  const std::string folder = name.substr(0, name.size() - kStagingLockSuffix.size());
  struct stat st {};
  if (::fstatat(staging, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  StagingLockProbe lock = probe_staging_lock(staging, name);
  switch (lock.state) {
    case StagingLockProbe::State::kMissing:
    case StagingLockProbe::State::kHeld:
      return;
    case StagingLockProbe::State::kLocked:
      // An install makes its folder only once it holds the lock: none will come now.
      ::unlinkat(staging, name.c_str(), 0);
      return;
    case StagingLockProbe::State::kNotALock:
      bin.take(staging, name);
      return;
  }
}

}  // namespace

void sweep_leftovers(LeftoverBin& bin, const std::unordered_set<std::string>& referenced) {
  const StoreFolders& folders = bin.folders();
  std::vector<std::string> lock_files;
  for (std::string& name : leftovers_names_in(folders.staging())) {
    if (name.starts_with(kRemovePrefix)) {
      bin.take_aside(std::move(name));
    } else if (is_staging_lock_name(name)) {
      lock_files.push_back(std::move(name));
    } else {
      sweep_staging_entry(bin, name);
    }
  }
  // After the folders, so that a lock file whose folder was just taken has gone with it.
  for (const std::string& name : lock_files) sweep_staging_lock(bin, name);
  for (const std::string& name : leftovers_names_in(folders.root())) {
    if (is_installed_index_temp_name(name)) bin.take(folders.root(), name);
  }
  for (const std::string& name : leftovers_names_in(folders.packages())) {
    if (referenced.contains(name)) continue;
    if (is_real_folder_at(folders.packages(), name)) bin.take(folders.packages(), name);
  }
}

std::optional<std::uint64_t> process_start_time(pid_t pid, const fs::path& proc) {
  const fs::path path = proc / std::to_string(pid) / "stat";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = platform::read_at_most(fd.get(), 4096);
  if (!text) return std::nullopt;
  // The command may hold blanks and parentheses; the last ")" ends it.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  for (int field = 0;; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == kStartTimeFieldAfterCommand - 1) {
      auto value = rest.substr(0, end);
      if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
      return leftovers_parse_decimal(value);
    }
    rest.remove_prefix(end);
  }
}

bool staging_owner_alive(std::string_view name, const fs::path& proc) {
  if (!name.starts_with(kStagingInstallPrefix)) return false;
  name.remove_prefix(kStagingInstallPrefix.size());
  const auto first = name.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const auto pid = leftovers_parse_decimal(name.substr(0, first));
  const auto start = leftovers_parse_decimal(name.substr(first + 1, second - first - 1));
  if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return process_start_time(static_cast<pid_t>(*pid), proc) == start;
}

}  // namespace brim
