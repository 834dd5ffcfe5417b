/*
 * Pure text transforms of paths built on std::filesystem's lexical operations, so none of them
 * reads the disk. Results pass through normal_text, which strips trailing slashes but keeps a lone
 * "/" and turns an empty result into ".".
 */
#include "shell/plugins/path_ops.h"

namespace brim::shell {

namespace fs = std::filesystem;

namespace {

std::string normal_text(const fs::path& path) {
  // For example "a/./b/../c/" normalises to "a/c/", and the loop below makes it "a/c".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

fs::path joined(std::span<const std::string> paths) {
  fs::path out;
  // operator/= replaces the result with any absolute segment, so {"a", "/b", "c"} gives "/b/c".
  for (const auto& path : paths) out /= path;
  return out;
}

}  // namespace

std::string normalize_path(std::string_view path) { return normal_text(fs::path(path)); }

std::string join_paths(std::span<const std::string> paths) { return normal_text(joined(paths)); }

std::string resolve_paths(std::span<const std::string> paths, const fs::path& cwd) {
  return normal_text(cwd / joined(paths));
}

MsgResult<std::string> path_dirname(std::string_view path) {
  const fs::path normal(normalize_path(path));
  // Fails for a bare name such as "file" and for a root such as "/"; "/a" gives "/".
  if (!normal.has_parent_path() || normal == normal.root_path()) {
    return std::unexpected(std::string("Couldn't get the parent directory"));
  }
  return normal.parent_path().string();
}

MsgResult<std::string> path_extname(std::string_view path) {
  const fs::path file = fs::path(normalize_path(path)).filename();
  const std::string extension = file.extension().string();
  // A trailing dot or no extension at all fails; "a.tar.gz" gives "gz".
  if (extension.size() < 2)
    return std::unexpected(std::string("Couldn't get the extension of the file"));
  return extension.substr(1);
}

MsgResult<std::string> path_basename(std::string_view path, std::optional<std::string_view> ext) {
  const fs::path normal(normalize_path(path));
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string("Couldn't get the basename"));
  }
  // Strips ext only when something is left: "a.txt" with ".txt" gives "a", but ".txt" stays whole.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.resize(name.size() - ext->size());
  }
  return name;
}

bool path_is_absolute(std::string_view path) { return fs::path(path).is_absolute(); }

}  // namespace brim::shell
