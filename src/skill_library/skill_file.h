// Reading one declared file of an installed Skill, for the agents' `read_skill` tool.
//
// Only files that the Skill's manifest declares, only from its own package folder, and only when
// the bytes still match the manifest: a read verifies the file every time and repairs nothing.
// Text files come back inline; anything else as its local path. Holds the library's lock for the
// whole read, hashing included. Blocking; call it from a worker.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "skill_library/library.h"

namespace brim {

struct SkillFileContent {
  std::string skill_key;
  std::string source_commit;
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string kind;                       // "text" or "binary"
  std::optional<std::string> content;     // text only
  std::optional<std::string> local_path;  // binary only: the canonical path

  friend bool operator==(const SkillFileContent&, const SkillFileContent&) = default;
};

// `path` defaults to "SKILL.md"; a given empty path stays empty (and is refused as unsafe).
SkillResult<SkillFileContent> read_skill_file(SkillLibrary& library, std::string_view skill_key,
                                              std::optional<std::string_view> path);

// The JSON value the agent tool returns; absent fields are left out.
nlohmann::json skill_file_content_value(const SkillFileContent& file);

}  // namespace brim
