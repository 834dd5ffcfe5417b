/*
 * Checks a Skill package's manifest and an unpacked package folder against it.
 * validate_skill_package applies the path, size, order and digest rules to the manifest, and
 * check_catalog_package_paths adds stricter path rules for a fetched catalog. verify_package_dir
 * lists the folder through collect_package_files and matches the listing to the manifest under the
 * same lowered_ascii sort key. It then reads each declared file through read_regular_file_at_most
 * so verify_file_bytes can compare its size and SHA-256. No function keeps state between calls.
 */
#include "skill_library/package_verify.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/file_info.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

using skill_codes::kPackageInvalid;


bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text after the last dot of the last non-empty component; none for a name whose only dot
// leads it (".md") and none without a dot.
std::optional<std::string_view> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name of only ".." has its last dot at index 1, so it is refused by name; "a.tar.gz" gives
  // "gz" and "a." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

// Uppercase digits are refused, so each digest has one accepted spelling and compares as plain
// text.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The NUL after path and size keeps the fields apart: path "a1" of size 2 and path "a" of size 12
// would otherwise both feed "a12".
std::string manifest_digest(const std::vector<SkillPackageFile>& files) {
  Sha256 hasher;
  static constexpr char kNul = '\0';
  static constexpr char kLineFeed = '\n';
  for (const auto& file : files) {
    hasher.update(file.path);
    hasher.update(std::string_view(&kNul, 1));
    hasher.update(std::to_string(file.bytes));
    hasher.update(std::string_view(&kNul, 1));
    hasher.update(file.sha256);
    hasher.update(std::string_view(&kLineFeed, 1));
  }
  // Only running out of memory fails a digest; an empty text then matches no manifest.
  return hasher.finish_hex().value_or(std::string());
}

SkillResult<void> check_package_path(std::string_view path) {
  const auto unsafe = [] { return package_invalid("the Skill package contains an unsafe path"); };
  if (path.empty() || path.size() > kMaxPackagePathBytes) return unsafe();
  // The C calls would act on the part before a NUL, and Windows-style separators, shares and
  // drive letters must not mean anything special anywhere a package is unpacked.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  // A leading slash also covers a "//" share prefix.
  if (path.front() == '/') return unsafe();
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return unsafe();
  bool first = true;
  std::size_t start = 0;
  // Empty components, from "a//b" or a trailing slash, are skipped and leave `first` set; ".."
  // fails anywhere, "." only as the first non-empty one, so "./a" fails and "a/./b" passes.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      if (component == ".." || (first && component == ".")) return unsafe();
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

SkillResult<void> check_catalog_package_paths(const std::vector<SkillPackageFile>& files) {
  const auto unsafe = [] { return package_invalid("the Skill package contains an unsafe path"); };
  // Views into the strings of `files`, which stay put for the whole call; a repeated path
  // collapses into one entry and is not refused.
  std::unordered_set<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& file : files) {
    RETURN_IF_ERROR(check_package_path(file.path));
    const std::string_view path = file.path;
    const bool controls = std::any_of(path.begin(), path.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7f;
    });
    if (controls) return unsafe();
    // Here every segment counts: "a//b" and "a/" fail on an empty segment, "a/./b" on its ".".
    std::size_t start = 0;
    while (true) {
      const auto slash = path.find('/', start);
      const auto end = slash == std::string_view::npos ? path.size() : slash;
      const std::string_view segment = path.substr(start, end - start);
      if (segment.empty() || segment == "." || segment == ".." ||
          segment.size() > kMaxPackageSegmentBytes) {
        return unsafe();
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    paths.insert(path);
  }
  // A file cannot also be a folder that holds another file.
  for (const std::string_view path : paths) {
    // Each slash ends a parent prefix: for "a/b/c" the set is probed for "a" and "a/b".
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (paths.contains(path.substr(0, slash))) return unsafe();
    }
  }
  return {};
}

SkillResult<void> validate_skill_package(const SkillPackage& package) {
  if (package.files.empty() || package.files.size() > kMaxPackageFiles ||
      package.total_bytes > kMaxPackageBytes || !is_sha256_hex(package.digest)) {
    return package_invalid("the Skill package manifest is invalid");
  }
  std::string previous;
  bool has_skill_md = false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < package.files.size(); ++i) {
    const auto& file = package.files[i];
    RETURN_IF_ERROR(check_package_path(file.path));
    if (!is_sha256_hex(file.sha256) || file.bytes > kMaxPackageBytes) {
      return package_invalid("the Skill package manifest contains an invalid file");
    }
    std::string lowered = lowered_ascii(file.path);
    // Strictly greater lowered keys refuse both a wrong order and a case-only duplicate such as
    // "Readme.md" after "README.md".
    if (i > 0 && !(lowered > previous)) {
      return package_invalid("the Skill package manifest is not uniquely sorted");
    }
    previous = std::move(lowered);
    // Only an exact top-level match counts; "skill.md" or "docs/SKILL.md" does not.
    if (file.path == "SKILL.md") has_skill_md = true;
    // At most 256 files of at most 64 MiB each: the sum cannot overflow.
    sum += file.bytes;
  }
  // The manifest digest is computed last, once every line it covers has passed its own checks.
  if (sum != package.total_bytes || !has_skill_md ||
      manifest_digest(package.files) != package.digest) {
    return package_invalid("the Skill package manifest does not match its digest");
  }
  return {};
}

SkillResult<void> verify_file_bytes(const SkillPackageFile& file, std::string_view content) {
  // The size is compared first, so content of the wrong length is refused without being hashed.
  if (content.size() != file.bytes || sha256_hex(content).value_or(std::string()) != file.sha256) {
    return package_invalid("a Skill package file failed size or SHA-256 verification");
  }
  return {};
}

std::expected<std::string, ContentReadFailure> read_regular_file_at_most(const fs::path& path,
                                                                         std::uint64_t limit) {
  // A link at the final name fails to open with ELOOP and is reported as not regular.
  auto fd = platform::open_no_follow(path, O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT || fd.error() == ENOTDIR) {
      return std::unexpected(ContentReadFailure::kMissing);
    }
    if (fd.error() == ELOOP) return std::unexpected(ContentReadFailure::kNotRegular);
    return std::unexpected(ContentReadFailure::kUnreadable);
  }
  // The kind comes from the opened descriptor, so an entry swapped after the name was looked up is
  // judged by what was actually opened.
  auto kind = platform::inspect_fd(fd->get());
  if (!kind) return std::unexpected(ContentReadFailure::kUnreadable);
  if (*kind != platform::EntryKind::kRegular) {
    return std::unexpected(ContentReadFailure::kNotRegular);
  }
  try {
    auto content = platform::read_at_most(fd->get(), limit);
    if (!content) return std::unexpected(ContentReadFailure::kUnreadable);
    return std::move(*content);
  } catch (const std::bad_alloc&) {
    // A file too large for memory is a file that could not be read.
    return std::unexpected(ContentReadFailure::kUnreadable);
  }
}

// `root` stays fixed through the recursion so every path is relative to the package top, and
// `paths` is shared by all levels, so the 256 limit covers the whole tree.
SkillResult<void> collect_package_files(const fs::path& root, const fs::path& folder,
                                        std::vector<std::string>& paths) {
  const auto uninspectable = [] {
    return package_invalid("the installed Skill package could not be inspected");
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return uninspectable();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return uninspectable();
    const fs::path entry = it->path();
    auto kind = platform::inspect_entry(entry);
    if (!kind || *kind == platform::EntryKind::kMissing) {
      return package_invalid("the installed Skill package contains an unreadable entry");
    }
    if (*kind == platform::EntryKind::kLink) {
      return package_invalid("the installed Skill package contains a symlink");
    }
    if (*kind == platform::EntryKind::kDirectory) {
      // Folders themselves are not listed, so an empty folder passes.
      RETURN_IF_ERROR(collect_package_files(root, entry, paths));
      continue;
    }
    // An empty relative path or one starting with ".." would place the entry outside `root`.
    const fs::path relative = entry.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return package_invalid("the installed Skill package contains an unsafe path");
    }
    std::string text;
    // Components are joined with "/" whatever the platform separator, so the text compares
    // directly with manifest paths.
    for (const auto& component : relative) {
      if (!text.empty()) text.push_back('/');
      text += utf8_lossy(component.native());
    }
    paths.push_back(std::move(text));
    // Checked after the push, so the 257th entry fails.
    if (paths.size() > kMaxPackageFiles) {
      return package_invalid("the installed Skill package contains too many files");
    }
  }
  // Catches an increment that failed and left the iterator at its end, which exits the loop
  // without reaching the check at its top.
  if (ec) return uninspectable();
  return {};
}

SkillResult<void> verify_package_dir(const fs::path& folder,
                                     const std::vector<SkillPackageFile>& files) {
  auto kind = platform::inspect_entry(folder);
  if (!kind || *kind == platform::EntryKind::kMissing) {
    return package_invalid("the verified Skill package directory is missing");
  }
  if (*kind != platform::EntryKind::kDirectory) {
    return package_invalid("the verified Skill package path is unsafe");
  }
  std::vector<std::string> found;
  RETURN_IF_ERROR(collect_package_files(folder, folder, found));
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(found.size());
  // The stable sort keeps discovery order among equal keys; a validated manifest has strictly
  // increasing keys, so two found paths sharing a key cannot both match it.
  for (auto& path : found) keyed.emplace_back(lowered_ascii(path), std::move(path));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Compares the original paths, so a file whose name differs from its manifest line only in
  // letter case fails.
  const bool same = keyed.size() == files.size() &&
                    std::equal(keyed.begin(), keyed.end(), files.begin(),
                               [](const auto& k, const auto& f) { return k.second == f.path; });
  if (!same) return package_invalid("the installed Skill package contains undeclared files");

  for (const auto& file : files) {
    // One byte more than declared is enough to tell a file that grew.
    const std::uint64_t limit =
        file.bytes < kMaxPackageBytes ? file.bytes + 1 : kMaxPackageBytes + 1;
    auto content = read_regular_file_at_most(folder / file.path, limit);
    if (!content) {
      switch (content.error()) {
        case ContentReadFailure::kMissing:
          return package_invalid("a declared Skill package file is missing");
        case ContentReadFailure::kNotRegular:
          return package_invalid("a declared Skill package file is unsafe");
        case ContentReadFailure::kUnreadable:
          return package_invalid("a declared Skill package file could not be read");
      }
    }
    RETURN_IF_ERROR(verify_file_bytes(file, *content));
  }
  return {};
}

bool is_text_skill_file(std::string_view path) {
  static constexpr std::string_view kText[] = {"md",  "js",  "ts",   "sh",   "py",
                                               "rs",  "txt", "yml",  "mjs",  "cjs",
                                               "tsx", "css", "json", "yaml", "html"};
  const auto extension = extension_of(path);
  if (!extension || extension->empty()) return false;
  // For "docs/Guide.MD" the extension "MD" is lowered to "md", which is listed.
  const std::string lowered = lowered_ascii(*extension);
  return std::find(std::begin(kText), std::end(kText), lowered) != std::end(kText);
}

}  // namespace brim
