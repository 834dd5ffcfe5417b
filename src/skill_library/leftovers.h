// What leaves the store, and how: retired packages and the leftovers of cut-off operations.
//
// Only renames happen under the library's locks. Whatever must go is first moved to a new
// `staging/remove-{uuid}` there, so `packages/<digest>` is always either whole or absent, and is
// deleted once the locks are released. A process killed while it deletes leaves a `remove-`
// entry in `staging`, which the next sweep takes.
//
// A running install keeps its staging folder `install-{uuid}` from every sweep by holding the
// lock of `install-{uuid}.lock` beside it (staging_lock.h). Earlier versions named the folder
// `install-{pid}-{start time}-{uuid}` (field 22 of /proc/{pid}/stat) and made no lock file; such a
// folder is still judged by whether that process runs.
//
// Callers hold the library's lock and the lock between processes around every move; a bin is
// emptied after both are released. Before anything moves, the bin opens the store's folders, and
// a link (or anything else but a folder) in place of one refuses the whole operation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "skill_library/library.h"

namespace brim {

// Entries moved aside for deletion, through the store's folders as they were opened (library.h:
// `StoreFolders`): a folder swapped for a link after it was opened is never followed.
class LeftoverBin {
 public:
  using DeleteHook = std::function<void(const std::filesystem::path&)>;

  // `before_delete` (tests only) is called with each entry just before it is deleted.
  explicit LeftoverBin(std::filesystem::path root, DeleteHook before_delete = {},
                       std::filesystem::path proc_folder = "/proc")
      : root_(std::move(root)),
        before_delete_(std::move(before_delete)),
        proc_folder_(std::move(proc_folder)) {}
  LeftoverBin(const LeftoverBin&) = delete;
  LeftoverBin& operator=(const LeftoverBin&) = delete;
  ~LeftoverBin() { empty(); }

  // Opens the store's folders anew (`open_store_folders`), and answers its check: nothing moves
  // before they are open, and every move goes through them.
  SkillResult<void> open_folders();
  const StoreFolders& folders() const { return folders_; }
  // Where the status files of processes are read (/proc).
  const std::filesystem::path& proc_folder() const { return proc_folder_; }

  // Moves `name` in the open folder `dir` to a new `staging/remove-{uuid}` (the staging folder
  // is made when missing). False when it could not be moved: it then stays where it is.
  bool take(int dir, std::string_view name);
  // Deletes an entry of `staging` that is aside already (a `remove-` entry of an earlier
  // operation).
  void take_aside(std::string name);
  // Deletes everything taken, links themselves and never what they point to. Failures are
  // ignored: what stays is aside, and a later sweep takes it.
  void empty();

  // Where the entries taken are, for tests.
  const std::vector<std::filesystem::path>& taken() const { return taken_; }

 private:
  std::filesystem::path root_;
  DeleteHook before_delete_;
  std::filesystem::path proc_folder_;
  StoreFolders folders_;
  std::vector<std::string> names_;  // in `staging`
  std::vector<std::filesystem::path> taken_;
};

// Moves the package folder of `digest` aside when it is a real folder; anything else there is
// left alone. False when nothing moved.
bool take_package_dir(LeftoverBin& bin, std::string_view digest);

// Moves aside, through the bin's open folders: every entry of `staging` that no running install
// owns (a `remove-` entry is taken as it is; a lock file whose install is gone is removed), every
// `.tmp` + 6 characters entry of the root (temporaries of the index, which exist only while the
// locks are held), and every real folder in `packages` whose name is not in `referenced`. Only
// after the index was read: its digests are `referenced`.
void sweep_leftovers(LeftoverBin& bin, const std::unordered_set<std::string>& referenced);

// The start time of process `pid` (field 22 of {proc}/{pid}/stat); nullopt when it is not
// running or cannot be read.
std::optional<std::uint64_t> process_start_time(pid_t pid,
                                                const std::filesystem::path& proc = "/proc");

// Whether a staging entry's name is that of an install whose process still runs, for staging
// folders of earlier versions, which were named "install-{pid}-{start time}-{uuid}" and had no
// lock file.
bool staging_owner_alive(std::string_view name, const std::filesystem::path& proc = "/proc");

}  // namespace brim
