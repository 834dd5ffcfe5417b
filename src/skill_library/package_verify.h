// The package manifest rules and the check of a package folder on disk against its manifest.
//
// A package is trusted only when its manifest is well formed (1 to 256 files in strict
// case-insensitive order, safe relative paths, sizes within 64 MiB, a top-level "SKILL.md", and a
// digest over the file list that matches) and the folder holds exactly the declared files with
// the declared sizes and SHA-256 digests, and nothing else: no link, no undeclared file.
//
// Every failure carries `skill_package_invalid`. Nothing here changes anything on disk. Stateless;
// any thread (the caller decides which lock covers the folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skill_library/catalog_records.h"
#include "skill_library/skill_error.h"

namespace brim {

inline constexpr std::size_t kMaxPackageFiles = 256;
inline constexpr std::uint64_t kMaxPackageBytes = 67'108'864;
inline constexpr std::size_t kMaxPackagePathBytes = 512;
inline constexpr std::size_t kMaxPackageSegmentBytes = 255;

// True for 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

// The path with ASCII letters A-Z lowered, the key of the manifest order.
std::string lowered_ascii(std::string_view text);

SkillResult<void> validate_skill_package(const SkillPackage& package);

// SHA-256, as 64 lowercase hexadecimal digits, of each file's path, NUL, decimal size, NUL, sha256
// text and line feed, in manifest order.
std::string manifest_digest(const std::vector<SkillPackageFile>& files);

// A relative path of 1 to 512 bytes whose components are all plain names: no backslash or NUL,
// not absolute, no "//" share or drive prefix, no ".." anywhere and no "." at the start. Empty
// components and a later "." are harmless.
SkillResult<void> check_package_path(std::string_view path);

// The stricter rules of a fetched catalog's manifest, on top of the above; every failure is that
// of `check_package_path`. Each path: no "." or ".." segment, no empty segment, no segment over
// 255 bytes, no C0 control character or DEL. The list: no path that is also the folder of another
// path ("a" beside "a/b"). `installed.json` is read without them, so a Skill installed earlier
// stays listable and removable.
SkillResult<void> check_catalog_package_paths(const std::vector<SkillPackageFile>& files);

// The content's length and SHA-256 against one manifest line.
SkillResult<void> verify_file_bytes(const SkillPackageFile& file, std::string_view content);

// The folder holds exactly `files` (compared after the manifest's case-insensitive sort), none of
// them a link or anything but a regular file, each with its declared bytes.
SkillResult<void> verify_package_dir(const std::filesystem::path& folder,
                                     const std::vector<SkillPackageFile>& files);

// Appends the paths (relative to `root`, "/"-joined, invalid UTF-8 shown as U+FFFD) of every
// entry below `folder` that is not a folder. Refuses links and more than 256 entries.
SkillResult<void> collect_package_files(const std::filesystem::path& root,
                                        const std::filesystem::path& folder,
                                        std::vector<std::string>& paths);

// Whether a file may be shown as text by its name: md, js, ts, sh, py, rs, txt, yml, mjs, cjs,
// tsx, css, json, yaml or html, in any ASCII letter case.
bool is_text_skill_file(std::string_view path);

// Opens `path` without following a link or blocking and reads at most `limit` bytes of it, for a
// regular file only. Used for every read of package content.
enum class ContentReadFailure { kMissing, kNotRegular, kUnreadable };
std::expected<std::string, ContentReadFailure> read_regular_file_at_most(
    const std::filesystem::path& path, std::uint64_t limit);

}  // namespace brim
