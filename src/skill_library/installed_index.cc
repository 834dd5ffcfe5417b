/*
 * Reads, checks and writes the installed index file. A read opens the file without following a
 * link, refuses anything but a regular file within the size limit, parses its shape through record
 * specs, and then checks the version and every entry's identity, key and uniqueness. A write
 * serialises the whole index with the pretty writer and hands it to an atomic replace under a
 * fresh temporary name, trying new names a few times when creating the temporary file fails. One
 * templated entry writer serves both the pretty file text and the compact replies, so keys and
 * their order match in both.
 */
#include "skill_library/installed_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "common/atomic_file.h"
#include "common/uuid.h"
#include "platform/file_info.h"
#include "skill_library/catalog_validation.h"
#include "skill_library/library.h"
#include "common/record_fields.h"

namespace brim {

namespace fs = std::filesystem;

using json::FieldSpec;
using json::JResult;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::read_into;
using json::read_list_into;
using json::read_record_into;

namespace {

// The position of each field is the index that deserialize_installed_index's callback receives: 0
// is "version" and 1 is "skills".
constexpr auto kIndexFields = std::to_array<FieldSpec>({
    {"version", Presence::kRequired},
    {"skills", Presence::kRequired},
});
// deserialize_installed_skill maps positions 0 to 3 to the string fields and every later position
// to the nested skill, so adding or reordering a field here means changing its switch too.
constexpr auto kEntryFields = std::to_array<FieldSpec>({
    {"skillKey", Presence::kRequired},
    {"repository", Presence::kRequired},
    {"sourceCommit", Presence::kRequired},
    {"installedAt", Presence::kRequired},
    {"skill", Presence::kRequired},
});
const RecordSpec kIndex{"struct InstalledIndex", kIndexFields};
const RecordSpec kEntry{"struct InstalledSkill", kEntryFields};

// Attempts at a free temporary name before giving up.
constexpr int kTempNameAttempts = 4;


JResult<InstalledSkill> deserialize_installed_skill(Reader& reader) {
  InstalledSkill entry;
  auto r = reader.read_record(kEntry, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, entry.skill_key);
      case 1:
        return read_into(in, entry.repository);
      case 2:
        return read_into(in, entry.source_commit);
      case 3:
        return read_into(in, entry.installed_at);
      default:
        // Position 4, "skill", is read by the catalog's own record reader.
        return read_record_into(in, entry.skill, deserialize_catalog_skill);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return entry;
}

JResult<InstalledIndex> deserialize_installed_index(Reader& reader) {
  InstalledIndex index;
  auto r = reader.read_record(kIndex, [&](std::size_t field, Reader& in) -> JResult<void> {
    if (field == 0) return read_into(in, index.version);
    // kIndexFields has two fields, so any position other than 0 is the skills list.
    return read_list_into(in, "a sequence", index.skills, deserialize_installed_skill);
  });
  if (!r) return std::unexpected(std::move(r).error());
  return index;
}

// Writes the keys in the same order as kEntryFields, so what is written reads back field for
// field.
template <bool kPretty>
void write_entry(JsonTextWriter<kPretty>& out, const InstalledSkill& entry) {
  out.begin_object();
  out.key("skillKey");
  out.string(entry.skill_key);
  out.key("repository");
  out.string(entry.repository);
  out.key("sourceCommit");
  out.string(entry.source_commit);
  out.key("installedAt");
  out.string(entry.installed_at);
  out.key("skill");
  // Picks the nested skill writer that matches the outer writer's kind at compile time.
  if constexpr (kPretty) {
    serialize_catalog_skill_pretty(out, entry.skill);
  } else {
    serialize_catalog_skill_compact(out, entry.skill);
  }
  out.end_object();
}

// The entries' own rules, in file order; the first broken rule is the answer.
SkillResult<void> check_entries(const InstalledIndex& index) {
  std::unordered_set<std::string> keys;
  for (const auto& entry : index.skills) {
    if (!validate_skill_identity(entry.repository, entry.skill)) {
      return library_unavailable("installed Skill metadata contains an invalid package identity");
    }
    // The key is recomputed from repository and id, so an entry cannot carry another Skill's key.
    // An empty version passes. insert's second is false for a repeated key, so a second entry with
    // the same key fails even when it is otherwise valid.
    const bool record_ok =
        entry.skill_key == skill_key(entry.repository, entry.skill.id) &&
        is_source_commit(entry.source_commit) &&
        (entry.skill.version.empty() || is_numeric_version(entry.skill.version)) &&
        keys.insert(entry.skill_key).second;
    if (!record_ok) {
      return library_unavailable("installed Skill metadata contains an invalid package record");
    }
  }
  return {};
}

constexpr std::string_view kIndexTempPrefix = ".tmp";
constexpr std::size_t kIndexTempSuffixBytes = 6;

// ".tmp" and six random letters or digits.
MsgResult<std::string> temporary_name() {
  ASSIGN_OR_RETURN(std::string uuid, try_new_uuid_v4());
  // A v4 UUID string begins with hex digits, so the name is ".tmp" and six hex digits: ten
  // characters in all.
  return std::string(kIndexTempPrefix) + uuid.substr(0, kIndexTempSuffixBytes);
}

}  // namespace

bool is_installed_index_temp_name(std::string_view name) {
  // Only the length and the prefix are checked. Any ten-character name starting with ".tmp"
  // matches, whatever its last six characters are.
  return name.size() == kIndexTempPrefix.size() + kIndexTempSuffixBytes &&
         name.starts_with(kIndexTempPrefix);
}

std::unordered_set<std::string> referenced_digests(const InstalledIndex& index) {
  // A set, so two entries sharing one package digest contribute a single element.
  std::unordered_set<std::string> digests;
  for (const InstalledSkill& entry : index.skills) digests.insert(entry.skill.package.digest);
  return digests;
}

JResult<InstalledIndex> parse_installed_index(std::string_view text) {
  return json::read_document<InstalledIndex>(text, deserialize_installed_index);
}

SkillResult<InstalledIndex> read_installed_index(const fs::path& root) {
  const fs::path path = root / kInstalledIndexFileName;
  // Opened without following a link or blocking (a FIFO answers at once), then judged by what
  // was opened, so nothing can be swapped in between the checks and the read.
  auto fd = platform::open_no_follow(path, O_RDONLY);
  if (!fd) {
    // A missing file counts as the empty index: version 1 and no entries.
    if (fd.error() == ENOENT) return InstalledIndex{};
    // The root is no folder: the file cannot even be looked for.
    if (fd.error() == ENOTDIR) return library_unavailable("could not inspect installed Skill metadata");
    // The path is looked at again only to choose the message, so a link gets its own message.
    auto kind = platform::inspect_entry(path);
    if (!kind) return library_unavailable("could not inspect installed Skill metadata");
    if (*kind == platform::EntryKind::kLink) {
      return library_unavailable("installed Skill metadata must not be a symlink");
    }
    return library_unavailable("could not read installed Skill metadata");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return library_unavailable("could not inspect installed Skill metadata");
  // A FIFO or a device can be opened without blocking, but it is refused here before any read.
  if (!S_ISREG(st.st_mode)) return library_unavailable("installed Skill metadata is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInstalledIndexBytes) {
    return library_unavailable("installed Skill metadata is too large");
  }
  std::string text;
  try {
    // Asking for one byte more than the limit separates a file that grew after fstat from one that
    // is exactly at the limit. With the limit of 4,194,304, a read of 4,194,305 bytes means the
    // file grew.
    auto read = platform::read_at_most(fd->get(), kMaxInstalledIndexBytes + 1);
    if (!read) return library_unavailable("could not read installed Skill metadata");
    text = std::move(*read);
  } catch (const std::bad_alloc&) {
    return library_unavailable("could not read installed Skill metadata");
  }
  // It grew after it was measured.
  if (text.size() > kMaxInstalledIndexBytes) {
    return library_unavailable("installed Skill metadata is too large");
  }
  // Parsing checks the shape only; the version and the entries are checked after it.
  auto index = parse_installed_index(text);
  if (!index) return library_unavailable("installed Skill metadata is invalid");
  if (index->version != 1) {
    return library_unavailable("installed Skill metadata uses an unsupported version");
  }
  RETURN_IF_ERROR(check_entries(*index));
  return std::move(*index);
}

SkillResult<void> write_installed_index(const fs::path& root, const InstalledIndex& index) {
  std::string text;
  try {
    text = serialize_installed_index(index);
  } catch (const std::bad_alloc&) {
    return library_unavailable("could not serialize installed Skill metadata");
  }
  return write_installed_index_text(root, text);
}

SkillResult<void> write_installed_index_text(
    const fs::path& root, std::string_view text,
    const std::function<MsgResult<void>()>& before_rename) {
  // The folders are made first, so a write into a root that does not exist yet can succeed.
  RETURN_IF_ERROR(ensure_library_dirs(root));
  const fs::path path = root / kInstalledIndexFileName;
  // An existing link at the index path is refused rather than replaced.
  auto kind = platform::inspect_entry(path);
  if (!kind) return library_unavailable("could not inspect installed Skill metadata");
  if (*kind == platform::EntryKind::kLink) {
    return library_unavailable("installed Skill metadata must not be a symlink");
  }
  // Each attempt asks for a new random name. A create failure is retried until the fourth attempt,
  // and then it fails.
  for (int attempt = 1;; ++attempt) {
    auto name = temporary_name();
    if (!name) return library_unavailable("could not create installed Skill metadata");
    AtomicWriteOptions options;
    options.temp_name = std::move(*name);
    options.new_file_mode = 0600;
    options.before_rename = before_rename;
    auto written = atomic_replace_file(path, text, options);
    if (written) return {};
    switch (written.error().stage) {
      case AtomicWriteFailure::Stage::kCreate:
        // Most likely the name was taken: try another.
        if (attempt < kTempNameAttempts) continue;
        return library_unavailable("could not create installed Skill metadata");
      case AtomicWriteFailure::Stage::kWrite:
      case AtomicWriteFailure::Stage::kSync:
        return library_unavailable("could not persist installed Skill metadata");
      case AtomicWriteFailure::Stage::kRename:
        return library_unavailable("could not activate installed Skill metadata");
      case AtomicWriteFailure::Stage::kSyncFolder:
        // The rename is done: the new index is the one in force, and the change happened.
        std::fprintf(stderr, "skill library: could not flush the Skills folder: %s\n",
                     written.error().os_error.c_str());
        return {};
    }
  }
}

// The stored file uses the pretty writer; the replies use the compact entry writers below.
std::string serialize_installed_index(const InstalledIndex& index) {
  PrettyWriter out;
  out.begin_object();
  out.key("version");
  out.number(index.version);
  out.key("skills");
  out.begin_array();
  for (const auto& entry : index.skills) write_entry(out, entry);
  out.end_array();
  out.end_object();
  return out.take();
}

// Thin wrappers that give callers' writers the same entry layout the file uses.
void serialize_installed_skill_compact(CompactWriter& out, const InstalledSkill& skill) {
  write_entry(out, skill);
}

void serialize_installed_skill_pretty(PrettyWriter& out, const InstalledSkill& skill) {
  write_entry(out, skill);
}

// The same keys as write_entry, as a JSON value for callers that build documents out of values.
nlohmann::json serialize_installed_skill_value(const InstalledSkill& skill) {
  nlohmann::json value = nlohmann::json::object();
  value["skillKey"] = skill.skill_key;
  value["repository"] = skill.repository;
  value["sourceCommit"] = skill.source_commit;
  value["installedAt"] = skill.installed_at;
  value["skill"] = serialize_catalog_skill_value(skill.skill);
  return value;
}

std::string installed_skills_compact(const std::vector<InstalledSkill>& skills) {
  CompactWriter out;
  out.begin_array();
  for (const auto& skill : skills) write_entry(out, skill);
  out.end_array();
  return out.take();
}

}  // namespace brim
