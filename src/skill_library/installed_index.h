// `installed.json`: the index of installed Skills in the library's root folder.
//
// Every operation that needs the installed Skills reads the file anew; nothing is cached. The
// reader checks everything (size, shape, version, each entry's identity and record) and never
// repairs a damaged file: every operation fails until it is put right. The writer replaces the
// whole file by one rename, so a reader never sees it half written.
//
// Callers hold the library's lock (library.h) around a read, any change and the write, and the
// lock between processes (installed_lock.h) around a read-modify-write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "skill_library/catalog.h"
#include "skill_library/record_writer.h"
#include "skill_library/skill_error.h"

namespace brim {

inline constexpr std::string_view kInstalledIndexFileName = "installed.json";
inline constexpr std::uint64_t kMaxInstalledIndexBytes = 4'194'304;

struct InstalledSkill {
  std::string skill_key;
  std::string repository;
  std::string source_commit;
  std::string installed_at;
  CatalogSkill skill;

  friend bool operator==(const InstalledSkill&, const InstalledSkill&) = default;
};

// Without a file behind it: version 1 and no entries.
struct InstalledIndex {
  std::uint32_t version = 1;
  std::vector<InstalledSkill> skills;

  friend bool operator==(const InstalledIndex&, const InstalledIndex&) = default;
};

// Reads and checks `installed.json` in `root`; no file is the empty index. Every failure is
// `skill_library_unavailable` with the message of the damage found.
SkillResult<InstalledIndex> read_installed_index(const std::filesystem::path& root);

// Makes the library's folders and replaces `installed.json` in `root` with `index`. On failure
// the previous file is unchanged and no temporary file remains.
//
// Once the new file has replaced the old one it is the index in force: a failed flush of the
// folder after that is written on standard error ("skill library: could not flush the Skills
// folder: {error}") and the write succeeds.
SkillResult<void> write_installed_index(const std::filesystem::path& root,
                                        const InstalledIndex& index);
// The same for an index already serialised (`serialize_installed_index`). `before_rename`
// (tests only) runs after the new content is flushed, just before the rename.
SkillResult<void> write_installed_index_text(
    const std::filesystem::path& root, std::string_view text,
    const std::function<MsgResult<void>()>& before_rename = {});

// Whether `name` is that of a temporary file of `write_installed_index` (".tmp" and 6 characters).
bool is_installed_index_temp_name(std::string_view name);
// The package digests the entries of `index` name.
std::unordered_set<std::string> referenced_digests(const InstalledIndex& index);

// The shape of the index only (no checks of the values).
json::JResult<InstalledIndex> parse_installed_index(std::string_view text);
// The file's text: indented by two spaces, no final line feed.
std::string serialize_installed_index(const InstalledIndex& index);

void serialize_installed_skill_compact(CompactWriter& out, const InstalledSkill& skill);
void serialize_installed_skill_pretty(PrettyWriter& out, const InstalledSkill& skill);
nlohmann::json serialize_installed_skill_value(const InstalledSkill& skill);
// A list of entries as a compact JSON array: the reply of the list and remove commands.
std::string installed_skills_compact(const std::vector<InstalledSkill>& skills);

}  // namespace brim
