/*
 * Builds the library's paths and opens or creates its folders. `open_store_folders` opens the root
 * by path, then `packages` and `staging` relative to the root's descriptor, and sorts failures by
 * errno: a missing folder stays closed, a link or non-folder is unsafe, anything else is
 * unavailable. `ensure_library_dirs` creates the tree, private (0700). `move_to_free_name_at`
 * renames without replacing, and falls back to a look followed by a plain rename only when the
 * no-replace rename answers EINVAL.
 */
#include "skill_library/library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_info.h"
#include "platform/folder_fd.h"
#include "platform/folders.h"
#include "platform/rename.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillsFolder = "skills";
constexpr std::string_view kPackagesFolder = "packages";
constexpr std::string_view kStagingFolder = "staging";

std::unexpected<SkillError> library_dir_unsafe() {
  return library_unavailable("the Skill Library directory is unsafe");
}

// Opens `name` in `dir` into `out`; a missing folder leaves `out` closed.
SkillResult<void> open_store_folder(int dir, const fs::path& name, platform::UniqueFd& out) {
  auto opened = platform::open_folder_at(dir, name);
  if (opened) {
    out = std::move(*opened);
    return {};
  }
  switch (opened.error()) {
    // Success with `out` left closed, so callers must check the descriptor rather than the result
    // to know whether the folder exists.
    case ENOENT:
      return {};
    // A link at the name or a non-folder there is refused rather than treated as missing.
    case ELOOP:
    case ENOTDIR:
      return library_dir_unsafe();
    default:
      return library_unavailable("could not inspect the Skill Library directory");
  }
}

}  // namespace

SkillError skill_lock_unavailable_error() {
  return skill_error(skill_codes::kLibraryUnavailable, "the Skill Library lock is unavailable");
}

SkillError skill_out_of_memory_error() {
  return skill_error(skill_codes::kLibraryUnavailable, kOutOfMemoryMessage);
}

SkillResult<std::shared_ptr<SkillLibrary>> open_skill_library(SkillLibraryConfig config) {
  auto data = platform::app_data_dir();
  if (!data) return library_unavailable("could not resolve the application support directory");
  return std::make_shared<SkillLibrary>(*data / kSkillsFolder, std::move(config));
}

SkillResult<void> ensure_library_dir(const fs::path& folder) {
  if (!platform::create_dirs(folder, 0700)) {
    return library_unavailable("could not create the Skill Library directory");
  }
  auto kind = platform::inspect_entry(folder);
  if (!kind) return library_unavailable("could not inspect the Skill Library directory");
  if (*kind != platform::EntryKind::kDirectory) {
    return library_unavailable("the Skill Library directory is unsafe");
  }
  return {};
}

SkillResult<void> ensure_library_dirs(const fs::path& root) {
  // create_dirs would give a missing application data folder the umask's mode; it must be
  // private, like everything else of the application's in it.
  if (auto data = platform::app_data_dir(); data && *data == root.parent_path()) {
    if (!platform::ensure_app_data_dir()) {
      return library_unavailable("could not create the Skill Library directory");
    }
  }
  RETURN_IF_ERROR(ensure_library_dir(root));
  RETURN_IF_ERROR(ensure_library_dir(packages_dir(root)));
  return ensure_library_dir(staging_dir(root));
}

fs::path packages_dir(const fs::path& root) { return root / kPackagesFolder; }

fs::path staging_dir(const fs::path& root) { return root / kStagingFolder; }

fs::path package_dir(const fs::path& root, std::string_view digest) {
  return packages_dir(root) / digest;
}

bool StoreFolders::ensure_staging() {
  if (staging_) return true;
  if (!root_) return false;
  // EEXIST is accepted because the folder may already be there. The open that follows then refuses
  // a link or non-folder at that name.
  if (::mkdirat(root_.get(), std::string(kStagingFolder).c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  auto opened = platform::open_folder_at(root_.get(), kStagingFolder);
  if (!opened) return false;
  staging_ = std::move(*opened);
  return true;
}

SkillResult<StoreFolders> open_store_folders(const fs::path& root) {
  StoreFolders folders;
  if (auto opened = platform::open_folder_at(AT_FDCWD, root); opened) {
    folders.root_ = std::move(*opened);
  } else if (opened.error() == ENOTDIR) {
    // Either the root is no folder, or a folder above it is not one (then there is no store).
    auto kind = platform::inspect_entry(root);
    if (!kind) return library_unavailable("could not inspect the Skill Library directory");
    // Missing here means there is no store: the result keeps all three descriptors closed.
    if (*kind != platform::EntryKind::kMissing) return library_dir_unsafe();
  } else {
    RETURN_IF_ERROR(open_store_folder(AT_FDCWD, root, folders.root_));
  }
  // Without a root, `packages` and `staging` are not looked for and stay closed.
  if (!folders.root_) return folders;
  RETURN_IF_ERROR(open_store_folder(folders.root_.get(), kPackagesFolder, folders.packages_));
  RETURN_IF_ERROR(open_store_folder(folders.root_.get(), kStagingFolder, folders.staging_));
  return folders;
}

SkillResult<SkillLibrary::Lock::Guard> lock_skill_library(SkillLibrary& library) {
  auto guard = library.lock().lock();
  if (!guard) return std::unexpected(skill_lock_unavailable_error());
  return guard;
}

bool move_to_free_name(const fs::path& from, const fs::path& to) {
  return move_to_free_name_at(AT_FDCWD, from, AT_FDCWD, to);
}

bool move_to_free_name_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  auto moved = platform::rename_no_replace_at(from_dir, from, to_dir, to);
  if (moved) return true;
  // Any other error, such as a name already taken, fails without a second try.
  if (moved.error() != EINVAL) return false;
  struct stat st {};
  // A name that exists, or one whose state cannot be read, refuses the move. Only a confirmed
  // ENOENT goes on to the plain rename, which relies on the caller's locks to keep the name free
  // meanwhile.
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return false;
  }
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0;
}

}  // namespace brim
