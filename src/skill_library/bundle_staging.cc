/*
 * Unpacks a Skill ZIP that has already passed the bundle check into a staging folder. libzip and
 * zip_directory's own parser must list the same entries before any name is used. Each entry must
 * then be stored and unencrypted, of a permitted type, unique regardless of ASCII case, declared
 * with its exact size and accepted by verify_file_bytes. Only then is it written with O_EXCL and
 * flushed. install_skill_package puts the download and the size and SHA-256 check in front of
 * this.
 */
#include "skill_library/bundle_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/file_info.h"
#include "skill_library/package_verify.h"
#include "skill_library/zip_archive.h"
#include "skill_library/zip_directory.h"

namespace brim {

namespace fs = std::filesystem;

namespace {


// libzip and our own reading of the central directory must list the same entries in the same
// order; otherwise a name we check might not belong to the data libzip hands over.
bool same_listing(const ZipArchive& archive, const std::vector<ZipDirectoryEntry>& directory) {
  if (archive.entry_count() != directory.size()) return false;
  for (std::size_t i = 0; i < directory.size(); ++i) {
    std::optional<ZipEntryInfo> info = archive.entry(i);
    const ZipDirectoryEntry& raw = directory[i];
    // The high byte of version_made_by is the host system, which, together with the external
    // attributes, decides the entry's file type below, so both readers must agree on it too.
    if (!info || info->method != raw.method || info->crc != raw.crc || info->size != raw.size ||
        info->compressed_size != raw.compressed_size ||
        info->host_system != (raw.version_made_by >> 8) ||
        info->external_attributes != raw.external_attributes) {
      return false;
    }
  }
  return true;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// At most `bytes` + 1 bytes of the entry, into a buffer that has room for `bytes` from the start.
std::optional<std::string> read_entry(ZipEntryReader& reader, std::uint64_t bytes) {
  // One byte more than declared is asked for: an entry declared as 10 bytes gets an 11-byte
  // buffer, and if 11 bytes come back, the caller receives a string longer than the declaration.
  std::string data;
  data.reserve(static_cast<std::size_t>(bytes) + 1);
  data.resize(static_cast<std::size_t>(bytes) + 1);
  std::size_t filled = 0;
  while (filled < data.size()) {
    std::optional<std::size_t> n =
        reader.read(std::span<char>(data.data() + filled, data.size() - filled));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    filled += *n;
  }
  data.resize(filled);
  return data;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write interrupted by a signal is retried, and write may take only part of the data, so
      // the rest goes out on the next pass.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the folders of `name` below `staging`, never `staging` itself: a staging folder taken
// away meanwhile is not made again.
bool make_parent_folders(const fs::path& staging, const fs::path& name) {
  fs::path folder = staging;
  // Only the name's parent parts are made: for "docs/ref/a.md" that is staging/docs, then
  // staging/docs/ref.
  for (const fs::path& part : name.parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0777) != 0) {
      struct stat st {};
      // An existing path is accepted only when lstat shows a real directory, so a symlink or a
      // file in its place stops the install.
      if (errno != EEXIST || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
      }
    }
  }
  return true;
}

SkillResult<void> write_staged_file(const fs::path& staging, const fs::path& name,
                                    std::string_view data) {
  if (!make_parent_folders(staging, name)) {
    return install_failed("could not create a Skill package directory");
  }
  // O_EXCL refuses a file that already exists, so no entry overwrites another one or anything else
  // in the folder.
  auto fd = platform::open_no_follow(staging / name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return install_failed("could not create a staged Skill file");
  // The bytes are flushed to disk before the file counts as written, and the result of close is
  // checked as well.
  const bool written = write_all(fd->get(), data) && ::fsync(fd->get()) == 0;
  const bool closed = ::close(fd->release()) == 0;
  if (!written || !closed) return install_failed("could not persist a staged Skill file");
  return {};
}

}  // namespace

SkillResult<void> stage_skill_bundle(std::string_view archive_bytes, const fs::path& staging,
                                     const std::vector<SkillPackageFile>& files) {
  std::optional<ZipArchive> archive = ZipArchive::open(archive_bytes);
  std::optional<std::vector<ZipDirectoryEntry>> directory = read_zip_directory(archive_bytes);
  if (!archive || !directory || !same_listing(*archive, *directory)) {
    return package_invalid("the Skill package bundle is not a valid ZIP archive");
  }
  // With as many entries as declared files, unique names and every name declared, each entry lands
  // on a different declared file.
  if (directory->size() != files.size() || directory->size() > kMaxPackageFiles) {
    return package_invalid("the Skill package bundle has an unexpected entry count");
  }

  std::set<std::string> lowered_names;
  for (std::size_t i = 0; i < directory->size(); ++i) {
    const std::string& name = (*directory)[i].raw_name;
    const std::optional<ZipEntryInfo> info = archive->entry(i);
    // libzip would inflate a compressed entry; only stored ones are opened at all.
    if (!info || info->method != 0 || info->encryption != 0) {
      return package_invalid("the Skill package bundle contains an unreadable entry");
    }
    std::optional<ZipEntryReader> reader = archive->open_entry(i);
    if (!reader) return package_invalid("the Skill package bundle contains an unreadable entry");
    if (!is_valid_utf8(name)) return package_invalid("the Skill package bundle contains a non-UTF-8 path");
    RETURN_IF_ERROR(check_package_path(name));

    // A type of 0 passes, as does kZipTypeRegular; any other type is refused.
    const std::uint32_t type = zip_entry_file_type(info->host_system, info->external_attributes);
    if (is_directory_name(info->decoded_name) || info->method != 0 ||
        (type != 0 && type != kZipTypeRegular) || !lowered_names.insert(lowered_ascii(name)).second) {
      return package_invalid("the Skill package bundle contains an unsupported or duplicate entry");
    }
    auto declared = std::find_if(files.begin(), files.end(),
                                 [&](const SkillPackageFile& f) { return f.path == name; });
    if (declared == files.end()) {
      return package_invalid("the Skill package bundle contains an undeclared file");
    }
    if (info->size != declared->bytes) {
      return package_invalid("the Skill package bundle entry has the wrong declared size");
    }
    std::optional<std::string> data = read_entry(*reader, declared->bytes);
    if (!data) return package_invalid("the Skill package bundle entry could not be read");
    RETURN_IF_ERROR(verify_file_bytes(*declared, *data));
    RETURN_IF_ERROR(write_staged_file(staging, name, *data));
  }
  return verify_package_dir(staging, files);
}

SkillResult<void> install_skill_package(const SkillDownloadClient& client,
                                        const SkillBundle& bundle, const fs::path& staging,
                                        const std::vector<SkillPackageFile>& files) {
  // The download is capped at the bundle's declared byte count, with a deadline derived from that
  // count.
  ASSIGN_OR_RETURN(
      std::string bytes,
      http_get_limited(with_bundle_deadline(client, bundle.bytes), bundle.url, bundle.bytes,
                       skill_codes::kPackageUnavailable, kSkillBundleLabel));
  auto digest = sha256_hex(bytes);
  // A digest that could not be computed fails the same way as a mismatch.
  if (bytes.size() != bundle.bytes || !digest || *digest != bundle.sha256) {
    return package_invalid("the Skill package bundle failed size or SHA-256 verification");
  }
  return stage_skill_bundle(bytes, staging, files);
}

}  // namespace brim
