/*
 * Reads and writes a project folder's project.json and chooses names and paths for new project
 * folders. A read checks the entry without following links, opens it no-follow, checks that the
 * open handle is a regular file, validates the bytes as UTF-8 and then parses them through the
 * field table below. A write runs the same checks on the file being replaced, then swaps in the
 * whole document through atomic_replace_file. A folder name is cleaned of unsafe characters,
 * trimmed, cut to the 255-byte limit and numbered until an unused path turns up.
 */
#include "storage/project.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "platform/folders.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

// Each field's position here is the index that read_project_record's switch receives, so a
// reordered or inserted field must move its case with it; schemaVersion, the seventh, is that
// switch's default case.
constexpr std::array<json::FieldSpec, 7> kProjectFields = {{
    {"path", json::Presence::kRequired},
    {"name", json::Presence::kRequired},
    {"viewport", json::Presence::kOptional},
    {"createdAt", json::Presence::kRequired},
    {"updatedAt", json::Presence::kRequired},
    {"creationRequestId", json::Presence::kOptional},
    {"schemaVersion", json::Presence::kDefaulted},
}};

// The byte limit of one file-name component, and the budget that fit_file_name cuts to.
constexpr std::size_t kNameMax = 255;

}  // namespace

// Keys go in the order of kProjectFields, which ordered_json keeps in its output; viewport and
// creationRequestId are left out when unset, not written as null.
nlohmann::ordered_json project_to_json(const Project& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = p.path;
  j["name"] = p.name;
  if (p.viewport) j["viewport"] = *p.viewport;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  if (p.creation_request_id) j["creationRequestId"] = *p.creation_request_id;
  j["schemaVersion"] = p.schema_version;
  return j;
}

std::string project_file_text(const Project& p) { return json::to_pretty(project_to_json(p)); }
std::string project_compact_text(const Project& p) { return json::to_compact(project_to_json(p)); }

// The reader hands each field to the callback with its kProjectFields index; assign passes on a
// read failure unchanged, else moves the value into its field.
json::JResult<Project> read_project_record(json::Reader& reader) {
  Project p;
  auto read =
      reader.read_record({"struct Project", kProjectFields},
                         [&](std::size_t index, json::Reader& r) -> json::JResult<void> {
                           auto assign = [](auto&& result, auto& target) -> json::JResult<void> {
                             if (!result) return std::unexpected(result.error());
                             target = std::move(*result);
                             return {};
                           };
                           switch (index) {
                             case 0:
                               return assign(r.read_string(), p.path);
                             case 1:
                               return assign(r.read_string(), p.name);
                             case 2:
                               return assign(r.read_optional_string(), p.viewport);
                             case 3:
                               return assign(r.read_string(), p.created_at);
                             case 4:
                               return assign(r.read_string(), p.updated_at);
                             case 5:
                               return assign(r.read_optional_string(), p.creation_request_id);
                             default:
                               return assign(r.read_u32(), p.schema_version);
                           }
                         });
  if (!read) return std::unexpected(read.error());
  return p;
}

json::JResult<Project> parse_project(std::string_view text) {
  return json::read_document<Project>(text, read_project_record);
}

// A link at the path (ELOOP) or a folder opened for writing (EISDIR) gets the same wording the
// handle check gives. Anything else that opens, such as a folder opened read-only, is caught by
// inspecting the handle. kWriteCreate has no O_TRUNC, so an existing file keeps its bytes.
MsgResult<platform::UniqueFd> open_project_metadata_file(const fs::path& path, MetadataMode mode) {
  constexpr std::string_view label = "metadata";
  const int flags = mode == MetadataMode::kRead ? O_RDONLY : (O_WRONLY | O_CREAT);
  auto fd = platform::open_no_follow(path, flags, 0666);
  if (!fd) {
    if (fd.error() == ELOOP) {
      return std::unexpected(fmt::format("Project {} must not be a reparse point.", label));
    }
    if (fd.error() == EISDIR) {
      return std::unexpected(fmt::format("Project {} must be a regular file.", label));
    }
    return std::unexpected(
        fmt::format("Could not open project {}: {}", label, os_error_text(fd.error())));
  }
  auto kind = platform::inspect_fd(fd->get());
  if (!kind) {
    return std::unexpected(
        fmt::format("Could not inspect project {}: {}", label, os_error_text(kind.error())));
  }
  if (*kind != platform::EntryKind::kRegular) {
    return std::unexpected(fmt::format("Project {} must be a regular file.", label));
  }
  return std::move(*fd);
}

// Looks at the entry itself before any open: a link or folder is refused, while a missing entry or
// any other kind passes, left to the open and its handle check.
MsgResult<void> inspect_project_file(const fs::path& path, std::string_view label) {
  auto kind = platform::inspect_entry(path);
  if (!kind) {
    return std::unexpected(
        fmt::format("Could not inspect project {}: {}", label, os_error_text(kind.error())));
  }
  if (*kind == platform::EntryKind::kLink) {
    return std::unexpected(fmt::format("Project {} must not be a symlink.", label));
  }
  if (*kind == platform::EntryKind::kDirectory) {
    return std::unexpected(fmt::format("Project {} must be a regular file.", label));
  }
  return {};
}

Result<void> inspect_project_entry(const fs::path& path, std::string_view label) {
  auto kind = platform::inspect_entry(path);
  if (!kind) {
    return std::unexpected(core_error_formatted(
        codes::kInvalidProject,
        fmt::format("could not inspect {}: {}", label, os_error_text(kind.error()))));
  }
  if (*kind == platform::EntryKind::kLink) {
    return std::unexpected(core_error_formatted(codes::kInvalidProject,
                                                fmt::format("{} must not be a symlink", label)));
  }
  if (*kind == platform::EntryKind::kDirectory) {
    return std::unexpected(core_error_formatted(codes::kInvalidProject,
                                                fmt::format("{} must be a regular file", label)));
  }
  return {};
}

// The entry check, the no-follow open with its handle check, the whole read and the UTF-8 check
// all pass before the JSON parser sees any bytes.
MsgResult<Project> read_project_json(const fs::path& folder) {
  const fs::path path = folder / kProjectFileName;
  RETURN_IF_ERROR(inspect_project_file(path, "metadata"));
  ASSIGN_OR_RETURN(platform::UniqueFd fd, open_project_metadata_file(path, MetadataMode::kRead));
  auto bytes = platform::read_all(fd.get());
  if (!bytes) {
    return std::unexpected(
        fmt::format("Could not read project.json: {}", os_error_text(bytes.error())));
  }
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        std::string("Could not read project.json: stream did not contain valid UTF-8"));
  }
  auto project = parse_project(*bytes);
  if (!project) {
    return std::unexpected(
        fmt::format("Could not parse project.json: {}", project.error().to_string()));
  }
  return std::move(*project);
}

MsgResult<void> write_project_json(const fs::path& folder, const Project& project) {
  const fs::path path = folder / kProjectFileName;
  RETURN_IF_ERROR(inspect_project_file(path, "metadata"));
  const std::string text = project_file_text(project);
  // The checks of the metadata open run on the file being replaced, when there is one; the new
  // document then goes in whole through a temporary file, so a failed write never leaves
  // project.json empty or shortened.
  if (auto existing = open_project_metadata_file(path, MetadataMode::kRead); !existing) {
    // A failed open lets the write go on only when nothing is at the path, since the new file will
    // be created there; any other refusal is returned as the open's own message.
    auto kind = platform::inspect_entry(path);
    if (!kind || *kind != platform::EntryKind::kMissing) return std::unexpected(existing.error());
  }
  auto written = atomic_replace_file(path, text);
  if (!written) {
    // Creating the new file is the metadata open of this write; the later steps are its write.
    if (written.error().stage == AtomicWriteFailure::Stage::kCreate) {
      return std::unexpected(
          fmt::format("Could not open project metadata: {}", written.error().os_error));
    }
    return std::unexpected(
        fmt::format("Could not write project.json: {}", written.error().os_error));
  }
  return {};
}

namespace {

// Trims white space, then full stops, then white space again from both ends.
std::string trim_name(std::string_view s) {
  // The last white-space pass matters: "Draft . " trims to "Draft .", then to "Draft ", then to
  // "Draft".
  auto ws = [](char32_t c) { return is_unicode_whitespace(c); };
  auto dot = [](char32_t c) { return c == U'.'; };
  return std::string(trim_utf8(trim_utf8(trim_utf8(s, ws), dot), ws));
}

}  // namespace

std::string project_folder_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    // Windows' reserved file-name characters, the C0 controls, DEL and the C1 controls each become
    // one '-', and every other code point keeps its original bytes: "a/b:c" gives "a-b-c".
    const bool unsafe = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
                        c == U'>' || c == U'?' || c == U'\\' || c == U'|' || c <= 0x1F ||
                        (c >= 0x7F && c <= 0x9F);
    if (unsafe) {
      replaced.push_back('-');
    } else {
      replaced.append(text, start, pos - start);
    }
  }
  // The dashes are not trimmed, so "///" stays "---", while "..." trims to empty and becomes
  // "Untitled Project".
  std::string out = trim_name(replaced);
  if (out.empty()) return "Untitled Project";
  return out;
}

std::string fit_file_name(std::string_view name, std::size_t reserve) {
  // A reserve of 255 or more leaves a budget of 0. A name within budget comes back untrimmed; only
  // a cut one is trimmed. Example: a 300-byte name with reserve 3 is cut to at most 252 bytes.
  const std::size_t budget = reserve >= kNameMax ? 0 : kNameMax - reserve;
  if (name.size() <= budget) return std::string(name);
  std::string cut = trim_name(utf8_prefix_within(name, budget));
  return cut;
}

std::string numbered_folder_name(std::string_view folder_name, unsigned n) {
  // Both n = 0 and n = 1 give the plain name. For n = 12 the suffix " 12" takes 3 bytes, so the
  // base gets 252 and the whole fits in 255.
  if (n <= 1) return fit_file_name(folder_name, 0);
  const std::string suffix = fmt::format(" {}", n);
  return fit_file_name(folder_name, suffix.size()) + suffix;
}

MsgResult<fs::path> unique_project_dir(const fs::path& workspace, std::string_view name) {
  if (auto made = platform::create_dirs(workspace); !made) {
    return std::unexpected(
        fmt::format("Could not create parent directory: {}", os_error_text(made.error())));
  }
  const std::string folder = project_folder_name(name);
  // The base name is computed once; only the numeric suffix changes between candidates.
  for (unsigned n = 1;; ++n) {
    fs::path candidate = workspace / numbered_folder_name(folder, n);
    // Any entry takes the name, a dangling link included: no folder could be created there.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

// A failure to find the Documents folder is dropped; only the home folder's error reaches the
// caller.
MsgResult<fs::path> resolve_default_projects_dir() {
  if (auto docs = platform::documents_dir()) return *docs / "Brimvellion";
  auto home = platform::home_dir();
  if (!home) {
    return std::unexpected(fmt::format("Could not resolve a default directory: {}", home.error()));
  }
  return *home / "Brimvellion";
}

}  // namespace brim
