#include "storage/assets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "storage/project.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

AssetPathError os_failure(std::string_view what, int err) {
  return AssetPathError{fmt::format("{}: {}", what, os_error_text(err)), err};
}

std::expected<fs::path, AssetPathError> ensure_assets_dir_detailed(const fs::path& project_folder) {
  auto project = platform::canonical_path(project_folder);
  if (!project)
    return std::unexpected(os_failure("Could not resolve project folder", project.error()));
  const fs::path assets = *project / "assets";
  if (auto made = platform::create_dirs(assets); !made) {
    return std::unexpected(os_failure("Could not create assets dir", made.error()));
  }
  auto canonical = platform::canonical_path(assets);
  if (!canonical)
    return std::unexpected(os_failure("Could not resolve assets dir", canonical.error()));
  if (!platform::path_within(*canonical, *project, false)) {
    return std::unexpected(
        AssetPathError{"Project assets directory must stay inside the project folder."});
  }
  return std::move(*canonical);
}

AssetPathError refused(const char* message) { return AssetPathError{message}; }

}  // namespace

MsgResult<fs::path> ensure_assets_dir(const fs::path& project_folder) {
  auto assets = ensure_assets_dir_detailed(project_folder);
  if (!assets) return std::unexpected(std::move(assets.error().message));
  return std::move(*assets);
}

std::expected<std::optional<fs::path>, AssetPathError> resolve_project_asset_detailed(
    const fs::path& project_folder, std::string_view asset_path) {
  auto assets_dir = ensure_assets_dir_detailed(project_folder);
  if (!assets_dir) return std::unexpected(std::move(assets_dir).error());
  const fs::path& assets = *assets_dir;
  if (asset_path.find('\\') != std::string_view::npos) {
    return std::unexpected(refused("Asset paths must use project-relative forward slashes."));
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = asset_path.find('/', start);
    pieces.push_back(asset_path.substr(
        start, slash == std::string_view::npos ? asset_path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.front() != "assets")
    return std::unexpected(refused("Asset path must begin with assets/."));
  fs::path built = assets;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..") {
      return std::unexpected(refused("Asset path contains an invalid segment."));
    }
    built /= fs::path(std::string(pieces[i]));
  }
  if (pieces.size() == 1) {
    return std::unexpected(refused("Asset path must name a file inside assets/."));
  }
  auto canonical = platform::canonical_path(built);
  if (!canonical) {
    if (canonical.error() == ENOENT || canonical.error() == ENOTDIR) {
      return std::optional<fs::path>();
    }
    return std::unexpected(os_failure("Could not resolve asset file", canonical.error()));
  }
  if (!platform::path_within(*canonical, assets, false)) {
    return std::unexpected(refused("Asset path resolves outside the project assets directory."));
  }
  return std::optional<fs::path>(std::move(*canonical));
}

MsgResult<std::optional<fs::path>> resolve_project_asset(const fs::path& project_folder,
                                                         std::string_view asset_path) {
  auto resolved = resolve_project_asset_detailed(project_folder, asset_path);
  if (!resolved) return std::unexpected(std::move(resolved.error().message));
  return std::move(*resolved);
}

std::optional<std::string> file_name_extension(const fs::path& file) {
  const std::string name = file.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string normalize_extension(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string out;
  for (char c : extension) {
    if (out.size() == 10) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return out.empty() ? "bin" : out;
}

std::string asset_file_stem(std::string_view name) {
  const std::string folder = project_folder_name(name);
  std::size_t pos = 0;
  for (int count = 0; count < 80 && pos < folder.size(); ++count) utf8_next(folder, pos);
  // The cut may leave white space or full stops at the end; trimming them never empties the
  // stem, since its first character is neither.
  return project_folder_name(std::string_view(folder).substr(0, pos));
}

std::string asset_file_name(std::string_view stem, std::string_view extension) {
  std::string fitted = fit_file_name(stem, extension.size() + 1);
  if (fitted.empty()) fitted = "Untitled Project";
  return fmt::format("{}.{}", fitted, extension);
}

namespace {

// An open source file and the permission bits its copies get.
struct AssetSource {
  platform::UniqueFd fd;
  mode_t mode = 0644;
};

// Opens `source` for reading; it must be a regular file. O_NONBLOCK: a FIFO put in place of the
// checked source must not hang the open.
std::expected<AssetSource, int> open_regular_source(const fs::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  platform::UniqueFd in_fd(in);
  auto kind = platform::inspect_fd(in);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != platform::EntryKind::kRegular) {
    return std::unexpected(*kind == platform::EntryKind::kDirectory ? EISDIR : EINVAL);
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(errno);
  if (const int fl = ::fcntl(in, F_GETFL); fl >= 0) ::fcntl(in, F_SETFL, fl & ~O_NONBLOCK);
  // As `cp` does: the source's permission bits without the set-id and sticky bits; the umask
  // applies on top when the copy is created.
  return AssetSource{std::move(in_fd), static_cast<mode_t>(st.st_mode & 0777)};
}

// Copies the rest of `in` to `out`. Answers errno.
std::expected<void, int> copy_bytes(int in, int out) {
  bool use_copy_range = true;
  while (true) {
    ssize_t n;
    if (use_copy_range) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        use_copy_range = false;
        continue;
      }
    } else {
      n = ::sendfile(out, in, nullptr, 1 << 30);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
  }
}

// Fills `out`, a file this call created under `path`, from `in`, and answers it still open; on
// any failure the file is closed and removed again. The bytes are not flushed to disk here:
// callers that need them there flush the answered descriptor.
std::expected<platform::UniqueFd, int> fill_created_file(int in, platform::UniqueFd out,
                                                         const fs::path& path) {
  if (auto copied = copy_bytes(in, out.get()); !copied) {
    out.reset();
    ::unlink(path.c_str());
    return std::unexpected(copied.error());
  }
  return out;
}

// Closes a filled file, reporting the close's own failure (a file system that reports a failed
// write only then) and removing the file in that case.
std::expected<void, int> close_filled_file(platform::UniqueFd out, const fs::path& path) {
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<platform::UniqueFd, int> create_exclusive(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return platform::UniqueFd(fd);
}

// copy_file_contents, answering the destination still open.
std::expected<platform::UniqueFd, int> copy_into_destination(const fs::path& source,
                                                             const fs::path& destination) {
  auto in = open_regular_source(source);
  if (!in) return std::unexpected(in.error());

  // A destination that does not exist yet (the usual case: imports are named after new node
  // ids) is created and filled in place; a failed copy removes it again. An existing one is never
  // written into: the bytes go to a temporary file beside it, which is renamed over it once
  // complete, so a failed copy leaves it as it was, and a source that is the destination itself
  // is not truncated before it is read.
  auto out = create_exclusive(destination, in->mode);
  if (out) return fill_created_file(in->fd.get(), std::move(*out), destination);
  if (out.error() != EEXIST) return std::unexpected(out.error());
  auto id = try_new_uuid_v4();
  if (!id) return std::unexpected(EIO);
  // Not derived from the destination's name, which may already use the whole name limit.
  const fs::path temp = destination.parent_path() / fmt::format(".import-{}.tmp", *id);
  auto temp_out = create_exclusive(temp, in->mode);
  if (!temp_out) return std::unexpected(temp_out.error());
  auto filled = fill_created_file(in->fd.get(), std::move(*temp_out), temp);
  if (!filled) return std::unexpected(filled.error());
  // rename replaces a link or FIFO of that name itself, never what it points to.
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    filled->reset();
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return std::move(*filled);
}

// Waits until the bytes of the open file `fd` are on disk. Answers errno.
std::expected<void, int> flush_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

}  // namespace

std::expected<void, int> copy_file_contents(const fs::path& source, const fs::path& destination) {
  auto out = copy_into_destination(source, destination);
  if (!out) return std::unexpected(out.error());
  return close_filled_file(std::move(*out), destination);
}

std::expected<void, int> copy_to_new_file(const fs::path& source, const fs::path& destination) {
  // The source is checked before the name is taken, so a source that is no file leaves nothing.
  auto in = open_regular_source(source);
  if (!in) return std::unexpected(in.error());
  auto out = create_exclusive(destination, in->mode);
  if (!out) return std::unexpected(out.error());
  auto filled = fill_created_file(in->fd.get(), std::move(*out), destination);
  if (!filled) return std::unexpected(filled.error());
  return close_filled_file(std::move(*filled), destination);
}

MsgResult<AssetCopy> copy_file_into_assets(const fs::path& project_folder, const fs::path& source,
                                           std::string_view name) {
  auto kind = platform::inspect_target(source);
  if (!kind || *kind != platform::EntryKind::kRegular) {
    return std::unexpected(
        fmt::format("Source file does not exist: {}", platform::display_path(source)));
  }
  std::string extension = "bin";
  if (auto ext = file_name_extension(source); ext && is_valid_utf8(*ext)) {
    extension = normalize_extension(*ext);
  }
  const std::string file_name = asset_file_name(asset_file_stem(name), extension);
  ASSIGN_OR_RETURN(fs::path assets, ensure_assets_dir(project_folder));
  const fs::path file = assets / file_name;
  auto copied = copy_into_destination(source, file);
  if (!copied) {
    return std::unexpected(fmt::format("Could not import file: {}", os_error_text(copied.error())));
  }
  // Starts writing the bytes out now, so that the flush that follows (often after more copies)
  // mostly finds them written already. Only a hint: a failure here changes nothing.
  (void)::sync_file_range(copied->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return AssetCopy{fmt::format("assets/{}", file_name), file, std::move(assets),
                   std::move(*copied)};
}

MsgResult<void> flush_asset_copy(AssetCopy& copy) {
  auto flushed = flush_fd(copy.fd.get());
  if (!flushed) {
    return std::unexpected(
        fmt::format("Could not flush imported file: {}", os_error_text(flushed.error())));
  }
  if (::close(copy.fd.release()) != 0) {
    return std::unexpected(fmt::format("Could not flush imported file: {}", os_error_text(errno)));
  }
  return {};
}

MsgResult<void> flush_assets_dir(const fs::path& assets_dir) {
  if (auto synced = platform::sync_folder(assets_dir); !synced) {
    return std::unexpected(
        fmt::format("Could not flush assets dir: {}", os_error_text(synced.error())));
  }
  return {};
}

void remove_asset_copy(AssetCopy& copy) {
  copy.fd.reset();
  ::unlink(copy.file.c_str());
}

MsgResult<std::string> import_file_to_assets(const fs::path& project_folder, const fs::path& source,
                                             std::string_view name) {
  ASSIGN_OR_RETURN(AssetCopy copy, copy_file_into_assets(project_folder, source, name));
  // The answered path goes into a row; the copy's bytes and its name are on disk before that.
  auto flushed = flush_asset_copy(copy);
  if (flushed) flushed = flush_assets_dir(copy.folder);
  if (!flushed) {
    remove_asset_copy(copy);
    return std::unexpected(std::move(flushed).error());
  }
  return std::move(copy.asset_path);
}

MsgResult<void> allow_project_asset_scope(platform::AssetScope& scope,
                                          const fs::path& project_folder) {
  ASSIGN_OR_RETURN(fs::path assets, ensure_assets_dir(project_folder));
  scope.allow_recursive(assets);
  return {};
}

}  // namespace brim
