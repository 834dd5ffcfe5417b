// The import preview: expanding the selected files and folders into the files to import.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_set>

#include "desktop_core/graph/gallery_import.h"
#include "desktop_core/graph/placement.h"
#include "platform/file_info.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

CoreError import_unavailable(std::string_view what, int err) {
  return core_error_formatted(
      codes::kImportUnavailable,
      fmt::format("could not read selected {}: {}", what, os_error_text(err)));
}

// A folder being walked: its listing, read in full when the folder is entered (so that only one
// folder is open at a time however deep the walk goes), and how far the walk has got.
struct OpenFolder {
  std::string path;
  std::vector<std::string> names;  // in the order the file system lists them
  int read_error = 0;              // an entry after `names` failed to be read
  std::size_t next = 0;
};

// Lists a folder; the walk reports a failed entry only when it gets to it, as it would have had
// it read the folder entry by entry.
Result<OpenFolder> list_folder(std::string path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::unexpected(import_unavailable("folder", errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  OpenFolder folder{std::move(path), {}, 0, 0};
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      folder.read_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    folder.names.emplace_back(name);
  }
  return folder;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Appends the files found under `root` to `candidates` and counts what it leaves out in
// `skipped`: entries whose own metadata cannot be read (for example past the system's path
// length limit) and links, which are never followed. Anything that is neither a folder nor a link
// is a candidate; its kind and size are judged later. A folder that cannot be listed, or an entry
// of it that cannot be read, ends the scan with `import_unavailable`.
//
// The walk is depth first in listing order, like a recursive one, but keeps the folders still
// being walked in a list of its own instead of on the call stack.
Result<void> scan_import_folder(const std::string& root, std::vector<std::string>& candidates,
                                std::uint64_t& skipped) {
  std::vector<OpenFolder> walking;
  auto visit = [&](std::string path) -> Result<void> {
    struct stat st {};
    // A path with a NUL byte names no entry; it must not be cut short at the NUL.
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 ||
        S_ISLNK(st.st_mode)) {
      ++skipped;
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      ASSIGN_OR_RETURN(OpenFolder folder, list_folder(std::move(path)));
      walking.push_back(std::move(folder));
      return {};
    }
    candidates.push_back(std::move(path));
    return {};
  };
  RETURN_IF_ERROR(visit(root));
  while (!walking.empty()) {
    OpenFolder& folder = walking.back();
    if (folder.next < folder.names.size()) {
      std::string child = join(folder.path, folder.names[folder.next++]);
      RETURN_IF_ERROR(visit(std::move(child)));  // may grow `walking`
      continue;
    }
    if (folder.read_error != 0)
      return std::unexpected(import_unavailable("folder entry", folder.read_error));
    walking.pop_back();
  }
  return {};
}

// The components of an absolute path: no empty ones (repeated or trailing separators) and no
// "." ones, as a path's components are understood everywhere else.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}
  // The next component, or nullopt at the end.
  std::optional<std::string_view> next() {
    while (!rest_.empty()) {
      const std::size_t slash = rest_.find('/');
      const std::string_view part = rest_.substr(0, slash);
      rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash + 1);
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
};

// Component by component, each by its bytes; a path that is a prefix of another comes first.
bool path_before(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  while (true) {
    const auto x = ca.next();
    const auto y = cb.next();
    if (!x || !y) return !x && y;
    if (const int c = x->compare(*y); c != 0) return c < 0;
  }
}

// A root as it is judged: its lexical form, without "." components and repeated or trailing
// separators, each ".." taking back the component before it (at the top it stays there). The
// system would resolve "link/", "link/." and "link/sub/.." through the link to its target, and a
// root that is a link is never followed; judged on the lexical form, each of them is "link".
std::string lexical_root(std::string_view root) {
  // A path with a NUL byte names nothing, whatever follows the NUL: it stays as it is, and the
  // scan counts it as skipped.
  if (root.find('\0') != std::string_view::npos) return std::string(root);
  std::vector<std::string_view> kept;
  Components components(root);
  while (const auto part = components.next()) {
    if (*part != "..") {
      kept.push_back(*part);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  if (kept.empty()) return "/";
  std::string path;
  for (const std::string_view part : kept) {
    path.push_back('/');
    path.append(part);
  }
  return path;
}

constexpr std::string_view kImportKinds[] = {"image", "video", "audio", "model3d"};

}  // namespace

Result<ImportPreview> preview_import(std::span<const std::string> roots,
                                     std::span<const std::string> node_types) {
  if (roots.empty()) {
    return std::unexpected(
        core_error(codes::kInvalidRequest, "at least one selected file or folder is required"));
  }
  if (node_types.empty()) {
    return std::unexpected(
        core_error(codes::kInvalidRequest, "at least one import type is required"));
  }
  std::unordered_set<std::string_view> kinds;
  for (const std::string& type : node_types) {
    if (std::find(std::begin(kImportKinds), std::end(kImportKinds), type) ==
        std::end(kImportKinds)) {
      return std::unexpected(core_error(codes::kInvalidRequest,
                                        "import types must be image, video, audio, or model3d"));
    }
    kinds.insert(type);
  }

  ImportPreview preview;
  std::vector<std::string> candidates;
  for (const std::string& root : roots) {
    if (root.empty() || root.front() != '/') {
      return std::unexpected(core_error(codes::kInvalidRequest, "selected paths must be absolute"));
    }
    RETURN_IF_ERROR(scan_import_folder(lexical_root(root), candidates, preview.skipped_count));
  }
  std::sort(candidates.begin(), candidates.end(), path_before);

  std::unordered_set<std::string> seen;
  for (const std::string& candidate : candidates) {
    auto canonical = platform::canonical_path(candidate);
    if (!canonical || !seen.insert(canonical->native()).second) {
      ++preview.skipped_count;
      continue;
    }
    auto kind = node_type_for_extension(*canonical);
    struct stat st {};
    if (!kind || !kinds.contains(*kind) || ::stat(canonical->c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      ++preview.skipped_count;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    preview.total_bytes = size > std::numeric_limits<std::uint64_t>::max() - preview.total_bytes
                              ? std::numeric_limits<std::uint64_t>::max()
                              : preview.total_bytes + size;
    preview.files.push_back(ImportPreviewFile{platform::display_path(*canonical), std::move(*kind),
                                              size, std::move(*canonical)});
  }
  preview.accepted_count = preview.files.size();
  return preview;
}

}  // namespace brim
