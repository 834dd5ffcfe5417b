#include "skill_library/install.h"

#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <unordered_set>

#include "common/timestamp.h"
#include "platform/file_info.h"
#include "skill_library/bundle_staging.h"
#include "skill_library/catalog_validation.h"
#include "skill_library/download.h"
#include "skill_library/installed_lock.h"
#include "skill_library/leftovers.h"
#include "skill_library/package_verify.h"
#include "skill_library/staging_lock.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kComingSoon = "coming-soon";

bool remove_tree(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  return !error;
}

// A folder flush of the store: the tests' seam, else platform::sync_folder.
std::expected<void, int> sync_store_folder(const SkillLibraryConfig& config,
                                           const fs::path& folder) {
  return config.sync_folder ? config.sync_folder(folder) : platform::sync_folder(folder);
}

// Flushes every folder of a staged package, the deepest first and `staging` itself last: the
// files were flushed as they were written, and once the folder is renamed into `packages/` the
// names in it must be on disk too.
bool flush_staged_folders(const SkillLibraryConfig& config, const fs::path& staging,
                          const std::vector<SkillPackageFile>& files) {
  std::set<fs::path> folders;
  for (const SkillPackageFile& file : files) {
    for (fs::path folder = fs::path(file.path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      folders.insert(folder);
    }
  }
  std::vector<fs::path> deepest_first(folders.begin(), folders.end());
  std::stable_sort(deepest_first.begin(), deepest_first.end(),
                   [](const fs::path& a, const fs::path& b) {
                     return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
                   });
  for (const fs::path& folder : deepest_first) {
    if (!sync_store_folder(config, staging / folder)) return false;
  }
  return sync_store_folder(config, staging).has_value();
}

// An install's own staging folder, kept from every sweep by its lock (staging_lock.h) for as long
// as the install runs.
class StagingFolder {
 public:
  StagingFolder(StagingLock lock, dev_t dev, ino_t ino)
      : lock_(std::move(lock)), dev_(dev), ino_(ino) {}

  const fs::path& path() const { return lock_.folder(); }
  // Whether the folder at the path is still the one this install made: one taken away (by hand,
  // or by a sweep of an earlier version, which knew no lock files) is not made again.
  bool still_ours() const {
    struct stat st {};
    return ::lstat(path().c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

 private:
  StagingLock lock_;
  dev_t dev_;
  ino_t ino_;
};

// A new `install-{uuid}` folder in `staging`, made alone (no parents, never an existing one) once
// its lock is held.
SkillResult<StagingFolder> make_staging_folder(const fs::path& root) {
  auto lock = StagingLock::create(staging_dir(root));
  if (!lock) return install_failed("could not create a Skill staging directory");
  struct stat st {};
  if (::mkdir(lock->folder().c_str(), 0700) != 0 || ::lstat(lock->folder().c_str(), &st) != 0) {
    return install_failed("could not create a Skill staging directory");
  }
  return StagingFolder(std::move(*lock), st.st_dev, st.st_ino);
}

}  // namespace

SkillResult<void> activate_staged_package(const fs::path& staging, const fs::path& package,
                                          const std::vector<SkillPackageFile>& files,
                                          const SkillLibraryConfig& config) {
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) {
    if (config.before_rename) config.before_rename(package);
    if (!move_to_free_name(staging, package)) {
      remove_tree(staging);
      return install_failed("could not activate the verified Skill package");
    }
    // Its entry in `packages/` must be on disk before the index names it. Should the flush fail,
    // the folder stays without an entry, for the next install to verify or a sweep to take.
    if (!sync_store_folder(config, package.parent_path())) {
      return install_failed("could not activate the verified Skill package");
    }
    return {};
  }
  if (auto verified = verify_package_dir(package, files); !verified) {
    remove_tree(staging);
    return verified;
  }
  if (!remove_tree(staging)) {
    remove_tree(staging);
    return install_failed("could not clear redundant Skill staging bytes");
  }
  return {};
}

SkillResult<InstalledSkill> install_skill(SkillLibrary& library, std::string_view skill_key) {
  ASSIGN_OR_RETURN(SkillCatalog catalog, fetch_skill_catalog(library));
  const SkillDownloadClient client = skill_download_client(library);

  auto match =
      std::find_if(catalog.skills.begin(), catalog.skills.end(), [&](const CatalogSkill& s) {
        return brim::skill_key(catalog.repository, s.id) == skill_key;
      });
  if (match == catalog.skills.end()) {
    return skill_failure(skill_codes::kNotFound,
                         "the requested Skill is not in the official catalog");
  }
  CatalogSkill skill = *match;
  if (skill.status == kComingSoon) {
    return skill_failure(skill_codes::kNotAvailable,
                         "the requested Skill is not available for installation");
  }
  if (!skill.package.bundle) {
    return skill_failure(skill_codes::kPackageInvalid,
                         "the requested Skill has no published bundle");
  }

  const fs::path& root = library.root();
  RETURN_IF_ERROR(ensure_library_dirs(root));
  ASSIGN_OR_RETURN(StagingFolder staging_folder, make_staging_folder(root));
  const fs::path& staging = staging_folder.path();
  auto staged = install_skill_package(client, *skill.package.bundle, staging, skill.package.files);
  if (staged && !flush_staged_folders(library.config(), staging, skill.package.files)) {
    staged = install_failed("could not persist a staged Skill directory");
  }
  if (!staged) {
    // Without its folder the install failed, whatever the staging made of the files' absence.
    if (!staging_folder.still_ours()) {
      return install_failed("the Skill staging directory was removed during the install");
    }
    remove_tree(staging);
    return std::unexpected(std::move(staged).error());
  }

  // What leaves the store is deleted when the locks are released: the bin outlives them.
  LeftoverBin bin(root, library.config().before_delete, library.config().proc_folder);
  auto installed = with_skill_library_lock(library, [&]() -> SkillResult<InstalledSkill> {
    // The folders were checked when they were made; a link may have taken one's place since.
    RETURN_IF_ERROR(bin.open_folders());
    auto held = lock_installed_index(root);
    if (!held) return std::unexpected(std::move(held).error());
    const fs::path package = package_dir(root, skill.package.digest);
    auto index = read_installed_index(root);
    if (!index) {
      // Nothing is swept without a readable index. The package is activated all the same, so
      // that the install, once the index is mended, finds it there.
      RETURN_IF_ERROR(
          activate_staged_package(staging, package, skill.package.files, library.config()));
      return std::unexpected(std::move(index).error());
    }
    const std::unordered_set<std::string> referenced = referenced_digests(*index);
    std::optional<InstalledSkill> old;
    for (const InstalledSkill& entry : index->skills) {
      if (entry.skill_key == skill_key) {
        old = entry;
        break;
      }
    }
    InstalledSkill entry{std::string(skill_key), catalog.repository, catalog.source_commit,
                         utc_timestamp_now(), std::move(skill)};
    std::erase_if(index->skills, [&](const InstalledSkill& s) { return s.skill_key == skill_key; });
    index->skills.push_back(entry);
    std::string text;
    try {
      text = serialize_installed_index(*index);
    } catch (const std::bad_alloc&) {
      return library_unavailable("could not serialize installed Skill metadata");
    }
    if (text.size() > kMaxInstalledIndexBytes) {
      return install_failed(
          fmt::format("installing this Skill would make the installed Skill metadata larger "
                      "than {} bytes",
                      kMaxInstalledIndexBytes));
    }
    // Leftovers are judged against the index as it was; a package folder that no entry names
    // (a removal or an install cut off) goes, so a partial one is installed afresh.
    sweep_leftovers(bin, referenced);
    RETURN_IF_ERROR(
        activate_staged_package(staging, package, entry.skill.package.files, library.config()));
    const auto& before_rename = library.config().before_rename;
    RETURN_IF_ERROR(write_installed_index_text(root, text, [&]() -> MsgResult<void> {
      if (before_rename) before_rename(root / kInstalledIndexFileName);
      return {};
    }));
    if (old) {
      const std::string& old_digest = old->skill.package.digest;
      const bool used = std::any_of(
          index->skills.begin(), index->skills.end(),
          [&](const InstalledSkill& s) { return s.skill.package.digest == old_digest; });
      if (!used) take_package_dir(bin, old_digest);
    }
    return entry;
  });
  // Every failure leaves its staged folder to this clean-up, after the locks (only renames happen
  // under them).
  if (!installed && staging_folder.still_ours()) remove_tree(staging);
  bin.empty();
  return installed;
}

}  // namespace brim
