// The Skill Library: the local store of installed Skills in the folder `skills` of the application
// data folder.
//
//   skills/installed.json    the index of installed Skills (installed_index.h)
//   skills/.installed.lock   the lock file of every change of the index (installed_lock.h)
//   skills/packages/<digest> one folder per package, named by its manifest digest
//   skills/staging/install-<uuid>  one folder per running install, kept by the lock of
//                                  install-<uuid>.lock beside it (staging_lock.h)
//   skills/staging/remove-<uuid>  what leaves the store, until it is deleted (leftovers.h)
//
// One `SkillLibrary` per process, shared by reference counting (AppState and the agent endpoint
// each hold a share). Its one lock guards no data: it serialises every read, change and write of
// `installed.json`, the activation of packages and every file read, within this process. Nothing
// is created when the library is opened; the folders appear on first need. Any thread may call
// the operations; they block, so never the user-interface thread.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>
#include <variant>

#include "common/guarded.h"
#include "platform/file_info.h"
#include "platform/http.h"
#include "skill_library/origins.h"
#include "skill_library/skill_error.h"

namespace brim {

class SkillLibrary {
 public:
  using Lock = Guarded<std::monostate>;

  explicit SkillLibrary(std::filesystem::path root, SkillLibraryConfig config = {})
      : root_(std::move(root)), config_(std::move(config)) {}
  SkillLibrary(const SkillLibrary&) = delete;
  SkillLibrary& operator=(const SkillLibrary&) = delete;

  // The library's folder: the application data folder joined with "skills".
  const std::filesystem::path& root() const { return root_; }
  const SkillOrigins& origins() const { return config_.origins; }
  const SkillTimeouts& timeouts() const { return config_.timeouts; }
  const SkillLibraryConfig& config() const { return config_; }
  Lock& lock() { return lock_; }

  // The program is ending: the catalog fetches and bundle downloads running now end at once, and
  // every later one before it connects; each fails with the code of its download and
  // `kSkillDownloadCancelledMessage` (download.h). Cannot be undone. Any thread.
  void cancel_downloads() { downloads_->cancel(); }
  // What every download of the library hands its HTTP client.
  const std::shared_ptr<platform::HttpCancel>& downloads_cancel() const { return downloads_; }

 private:
  std::filesystem::path root_;
  SkillLibraryConfig config_;
  Lock lock_;
  std::shared_ptr<platform::HttpCancel> downloads_ = std::make_shared<platform::HttpCancel>();
};

// Resolves the application data folder and opens the library in its "skills" folder. Reads and
// creates nothing. Fails with `skill_library_unavailable` "could not resolve the application
// support directory".
SkillResult<std::shared_ptr<SkillLibrary>> open_skill_library(SkillLibraryConfig config = {});

// The root, then `packages`, then `staging`; the first failure is returned. When the root lies in
// the application data folder, that folder is made first, private to the user (0700).
SkillResult<void> ensure_library_dirs(const std::filesystem::path& root);

// Creates the folder with its missing parents and requires a real folder (not a link) there.
SkillResult<void> ensure_library_dir(const std::filesystem::path& folder);

// root/packages, root/staging and root/packages/<digest>.
std::filesystem::path packages_dir(const std::filesystem::path& root);
std::filesystem::path staging_dir(const std::filesystem::path& root);
std::filesystem::path package_dir(const std::filesystem::path& root, std::string_view digest);

// The store's three folders, each opened without following a link at its own name (`packages`
// and `staging` relative to the root's descriptor), so that what is listed and moved through them
// stays in the store even when a folder is swapped for a link after the look. A missing folder
// stays closed (-1).
class StoreFolders {
 public:
  int root() const { return root_.get(); }
  int packages() const { return packages_.get(); }
  int staging() const { return staging_.get(); }
  // Opens `staging`, made (0700) in the open root when missing. False when it cannot be had.
  bool ensure_staging();

 private:
  friend SkillResult<StoreFolders> open_store_folders(const std::filesystem::path& root);
  platform::UniqueFd root_;
  platform::UniqueFd packages_;
  platform::UniqueFd staging_;
};

// Opens the store's folders as they are, creating nothing. Each of the root, `packages` and
// `staging` must be a real folder or missing: a link or anything else there answers
// `skill_library_unavailable` "the Skill Library directory is unsafe"; one that cannot be opened
// for another reason "could not inspect the Skill Library directory".
SkillResult<StoreFolders> open_store_folders(const std::filesystem::path& root);

// Waits for the library's lock. A lock that a failed holder left unusable answers
// `skill_library_unavailable` "the Skill Library lock is unavailable", now and every later time.
SkillResult<SkillLibrary::Lock::Guard> lock_skill_library(SkillLibrary& library);

// Moves `from` to the free name `to`. Where the file system has no rename that refuses to
// replace, the name is looked at and the entry renamed; the caller's locks keep every install
// and removal of this library away meanwhile (a plain rename would replace an empty folder).
bool move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with each name relative to an open folder.
bool move_to_free_name_at(int from_dir, const std::filesystem::path& from, int to_dir,
                          const std::filesystem::path& to);

SkillError skill_lock_unavailable_error();
// A library operation that ran out of memory; the lock stays usable.
SkillError skill_out_of_memory_error();

// Runs `body()` (returning a SkillResult) under the library's lock. A `std::bad_alloc` escaping
// the body is answered as `skill_out_of_memory_error()` and leaves the lock usable (Guarded's
// allocation rule; the index is only ever replaced whole, so nothing is half changed); any other
// exception leaves the lock unusable and is answered as the lock's error.
template <class F>
auto with_skill_library_lock(SkillLibrary& library, F&& body) -> std::invoke_result_t<F> {
  using Out = std::invoke_result_t<F>;
  auto locked = library.lock().with_locked([&](std::monostate&) { return body(); });
  if (locked) return std::move(*locked);
  if (locked.error().code == codes::kLocalError) {
    return Out(std::unexpect, skill_out_of_memory_error());
  }
  return Out(std::unexpect, skill_lock_unavailable_error());
}

}  // namespace brim
