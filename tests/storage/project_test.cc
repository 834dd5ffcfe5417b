/*
 * Tests the project metadata document and the project folder helpers. project.json is written in a
 * pretty file form, with a fixed key order and absent optionals left out, or rendered in a compact
 * form. Reading accepts a missing schemaVersion, nulls and unknown keys, and refuses bad input
 * with the reader's message and position. Reads and writes refuse a project.json that is a link,
 * folder or FIFO, without following, writing or blocking on it. Folder names come from project
 * names by replacing unsafe characters, trimming, and fitting 255 bytes with a number suffix.
 */
#include "storage/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/expect.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::FakeHome;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every field is set, including both optionals, so the file form shows the whole key order.
Project full_project() {
  Project p;
  p.path = "/work/Moodboard";
  p.name = "Moodboard";
  // viewport holds JSON text, but it is written as an escaped JSON string, not as a nested object.
  p.viewport = R"({"x":1.5,"zoom":2})";
  p.created_at = "2024-05-01T09:30:00.000Z";
  p.updated_at = "2024-05-02T10:00:00.000Z";
  p.creation_request_id = "req-7";
  p.schema_version = 1;
  return p;
}

// Both optionals are removed, so their keys must be absent from the written document.
Project minimal_project() {
  Project p = full_project();
  p.viewport.reset();
  p.creation_request_id.reset();
  return p;
}

// Lists the names in a folder to show that no temporary file or link target was left; the order is
// unspecified, so it suits checks on a single entry or on a count.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

TEST(ProjectDocument, FileFormKeepsKeyOrderAndLeavesOutAbsentKeys) {
  TempDir dir;
  // Keys use camelCase in field order, with a two-space indent and no trailing newline.
  ASSERT_TRUE(write_project_json(dir.path(), full_project()));
  EXPECT_EQ(read_file(dir / "project.json"),
            "{\n"
            "  \"path\": \"/work/Moodboard\",\n"
            "  \"name\": \"Moodboard\",\n"
            "  \"viewport\": \"{\\\"x\\\":1.5,\\\"zoom\\\":2}\",\n"
            "  \"createdAt\": \"2024-05-01T09:30:00.000Z\",\n"
            "  \"updatedAt\": \"2024-05-02T10:00:00.000Z\",\n"
            "  \"creationRequestId\": \"req-7\",\n"
            "  \"schemaVersion\": 1\n"
            "}");

  // Writing again over an existing document replaces it.
  ASSERT_TRUE(write_project_json(dir.path(), minimal_project()));
  EXPECT_EQ(read_file(dir / "project.json"),
            "{\n"
            "  \"path\": \"/work/Moodboard\",\n"
            "  \"name\": \"Moodboard\",\n"
            "  \"createdAt\": \"2024-05-01T09:30:00.000Z\",\n"
            "  \"updatedAt\": \"2024-05-02T10:00:00.000Z\",\n"
            "  \"schemaVersion\": 1\n"
            "}");
  // The old document was replaced through a temporary file that did not stay behind.
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"project.json"});
}

TEST(ProjectDocument, CompactFormAndStringEscaping) {
  Project p = minimal_project();
  // Backslashes and quotes are escaped, while the forward slash is left as it is.
  p.path = "C:\\Users\\Ann/\"Q\"";
  p.name = "Caf\xC3\xA9\t\x01\x1F\x7F";
  EXPECT_EQ(
      project_compact_text(p),
      R"({"path":"C:\\Users\\Ann/\"Q\"","name":"Café\t\u0001\u001f)"
      "\x7F"
      R"(","createdAt":"2024-05-01T09:30:00.000Z","updatedAt":"2024-05-02T10:00:00.000Z","schemaVersion":1})");
  // Both forms parse back to an equal Project, so the escaping round-trips.
  EXPECT_EQ(parse_project(project_compact_text(p)).value(), p);
  EXPECT_EQ(parse_project(project_file_text(full_project())).value(), full_project());
}

TEST(ProjectDocument, ReadsLenientParts) {
  struct Case {
    const char* doc;
    Project expected;
  };
  // Optionals are absent and schema_version is 1, so documents without schemaVersion must read as
  // this.
  Project no_extras = minimal_project();
  no_extras.path = "/p";
  no_extras.name = "n";
  no_extras.created_at = "a";
  no_extras.updated_at = "b";
  Project zero = no_extras;
  zero.schema_version = 0;
  Project max = no_extras;
  // The u32 maximum; one more is refused among the bad documents.
  max.schema_version = 4294967295u;
  const std::vector<Case> cases = {
      // schemaVersion missing reads as 1; null optionals read as absent; unknown keys ignored.
      {R"({"path":"/p","name":"n","createdAt":"a","updatedAt":"b"})", no_extras},
      {R"({"path":"/p","name":"n","viewport":null,"createdAt":"a","updatedAt":"b",)"
       R"("creationRequestId":null,"extra":{"path":[1,2]},"Name":"x"})",
       no_extras},
      {"\n\t {\"path\":\"/p\",\"name\":\"n\",\"createdAt\":\"a\",\"updatedAt\":\"b\"} \r\n",
       no_extras},
      {R"({"path":"/p","name":"n","createdAt":"a","updatedAt":"b","schemaVersion":0})", zero},
      {R"({"path":"/p","name":"n","createdAt":"a","updatedAt":"b","schemaVersion":4294967295})",
       max},
  };
  // Each document is written to a real file and read through read_project_json, not only parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    TempDir dir;
    write_file(dir / "project.json", c.doc);
    auto read = read_project_json(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(ProjectDocument, NullViewportIsWrittenBackWithoutTheKey) {
  TempDir dir;
  write_file(dir / "project.json",
             R"({"path":"/p","name":"n","viewport":null,"createdAt":"a","updatedAt":"b"})");
  auto read = read_project_json(dir.path());
  ASSERT_TRUE(read) << read.error();
  // viewport:null is read as absent and written back without the key, and the missing
  // schemaVersion is written as 1.
  ASSERT_TRUE(write_project_json(dir.path(), *read));
  EXPECT_EQ(read_file(dir / "project.json"),
            "{\n  \"path\": \"/p\",\n  \"name\": \"n\",\n  \"createdAt\": \"a\",\n"
            "  \"updatedAt\": \"b\",\n  \"schemaVersion\": 1\n}");
}

TEST(ProjectDocument, RefusesBadDocumentsWithTheReaderPosition) {
  // A valid prefix without the closing brace, 55 characters long: with ,"schemaVersion": appended
  // it reaches column 72, so a null ends at 76, the column reported.
  const std::string ok = R"({"path":"/p","name":"n","createdAt":"a","updatedAt":"b")";
  struct Case {
    std::string doc;
    std::string message;
  };
  // A position is a 1-based line and the column of the last character consumed, or 0 when an empty
  // document gives nothing to read. For example, the first document ends with its brace at column
  // 45, where the missing name is noticed.
  const std::vector<Case> cases = {
      {R"({"path":"/p","createdAt":"a","updatedAt":"b"})",
       "missing field `name` at line 1 column 45"},
      {"{\n  \"path\": \"/p\",\n  \"createdAt\": \"a\",\n  \"updatedAt\": \"b\"\n}",
       "missing field `name` at line 5 column 1"},
      {R"({"name":"n","createdAt":"a"})", "missing field `path` at line 1 column 28"},
      {R"({"path":"/p","path":"/q","name":"n","createdAt":"a","updatedAt":"b"})",
       "duplicate field `path` at line 1 column 19"},
      {"{\n  \"path\": \"/p\",\n  \"name\": \"a\",\n  \"name\": \"b\",\n  \"createdAt\": \"a\"\n}",
       "duplicate field `name` at line 4 column 8"},
      {R"("Moodboard")",
       "invalid type: string \"Moodboard\", expected struct Project at line 1 column 11"},
      {"42", "invalid type: integer `42`, expected struct Project at line 1 column 2"},
      {"null", "invalid type: null, expected struct Project at line 1 column 4"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {ok + R"(,"schemaVersion":null})", "invalid type: null, expected u32 at line 1 column 76"},
      {ok + R"(,"schemaVersion":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 74"},
      {ok + R"(,"schemaVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 82"},
      {ok + R"(,"schemaVersion":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 75"},
      {ok + R"(,"schemaVersion":"1"})",
       "invalid type: string \"1\", expected u32 at line 1 column 75"},
      {"\xEF\xBB\xBF" + ok + "}", "expected value at line 1 column 1"},
      {ok + "} x", "trailing characters at line 1 column 58"},
      {ok + "}\n{}", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    TempDir dir;
    write_file(dir / "project.json", c.doc);
    auto read = read_project_json(dir.path());
    ASSERT_FALSE(read);
    // Parse failures carry the file name as a prefix, and the file is left byte for byte as it
    // was.
    EXPECT_EQ(read.error(), "Could not parse project.json: " + c.message);
    EXPECT_EQ(read_file(dir / "project.json"), c.doc) << "a failed read never rewrites the file";
  }
}

TEST(ProjectDocument, RefusesInvalidUtf8) {
  TempDir dir;
  // A 0xFF byte never occurs in UTF-8, so the read fails before parsing, with a read error rather
  // than a parse error.
  write_file(dir / "project.json", "{\"path\":\"/p\xFF\"}");
  EXPECT_EQ(error_of(read_project_json(dir.path())),
            "Could not read project.json: stream did not contain valid UTF-8");
}

// project.json in place of a regular file: a link, a folder, a FIFO (which must not block).
TEST(ProjectDocument, ReadAndWriteRefuseWhatIsNotARegularFile) {
  struct Case {
    const char* what;
    // Builds the entry at project.json, using outside as the link target where a case needs one.
    void (*make)(const fs::path& file, const fs::path& outside);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [](const fs::path& f, const fs::path& outside) {
         write_file(outside, "{}");
         fs::create_symlink(outside, f);
       },
       "Project metadata must not be a symlink."},
      {"dangling link",
       [](const fs::path& f, const fs::path& outside) { fs::create_symlink(outside, f); },
       "Project metadata must not be a symlink."},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
       "Project metadata must be a regular file."},
      {"fifo", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "Project metadata must be a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir / "project.json";
    const fs::path outside = dir / "outside.json";
    c.make(file, outside);
    // symlink_status does not follow links, so comparing the type shows that nothing replaced the
    // entry.
    const auto type_before = fs::symlink_status(file).type();
    const bool outside_before = fs::exists(outside);

    auto read = read_project_json(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
    // Writing is refused with the same message as reading, and it leaves no temporary file, as the
    // entry count below shows.
    auto written = write_project_json(dir.path(), minimal_project());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.message);

    EXPECT_EQ(fs::symlink_status(file).type(), type_before);
    EXPECT_EQ(fs::exists(outside), outside_before) << "a link target is never created";
    if (outside_before) {
      EXPECT_EQ(read_file(outside), "{}") << "a link target is never written";
    }
    EXPECT_EQ(entries_of(dir.path()).size(), outside_before ? 2u : 1u) << "no temporary file stays";
  }
}

TEST(ProjectDocument, MissingFileOrFolder) {
  TempDir dir;
  // A missing project.json is reported with the OS text for a missing entry, os error 2.
  EXPECT_EQ(error_of(read_project_json(dir.path())),
            "Could not open project metadata: No such file or directory (os error 2)");
  // Writing into a missing folder fails the same way and does not create the folder.
  EXPECT_EQ(error_of(write_project_json(dir / "gone", minimal_project())),
            "Could not open project metadata: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ProjectDocument, ReplaceKeepsTheFileMode) {
  TempDir dir;
  ASSERT_TRUE(write_project_json(dir.path(), full_project()));
  ::chmod((dir / "project.json").c_str(), 0640);
  ASSERT_TRUE(write_project_json(dir.path(), minimal_project()));
  EXPECT_EQ(fs::status(dir / "project.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_project_json(dir.path()).value(), minimal_project());
}

TEST(ProjectPathInspection, ReportsLinksFoldersAndUninspectableEntries) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "link");
  write_file(dir / "file", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A name longer than the file system allows cannot be inspected at all.
  const fs::path too_long = dir / std::string(300, 'x');

  struct Case {
    fs::path path;
    std::string file_message;   // empty: passes
    std::string entry_message;  // empty: passes
  };
  // A FIFO, a missing path, and a path below a regular file all pass inspection; only links,
  // folders and entries that cannot be inspected are refused.
  const std::vector<Case> cases = {
      {dir / "file", "", ""},
      {dir / "fifo", "", ""},
      {dir / "missing", "", ""},
      {dir / "missing" / "deeper", "", ""},
      {dir / "file" / "below-a-file", "", ""},
      {dir / "link", "Project metadata must not be a symlink.",
       "project lock must not be a symlink"},
      {dir / "folder", "Project metadata must be a regular file.",
       "project lock must be a regular file"},
      {too_long, "Could not inspect project metadata: File name too long (os error 36)",
       "could not inspect project lock: File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The file check returns its message as a plain string; the entry check returns a CoreError
    // with code invalid_project, and the noun passed in appears in both texts.
    auto file = inspect_project_file(c.path, "metadata");
    EXPECT_EQ(file ? "" : file.error(), c.file_message);
    auto entry = inspect_project_entry(c.path, "project lock");
    if (c.entry_message.empty()) {
      EXPECT_TRUE(entry);
    } else {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), core_error("invalid_project", c.entry_message));
    }
  }
}

TEST(ProjectFolderName, MakesSafeFolderNames) {
  struct Case {
    std::string name;
    std::string folder;
  };
  // Traced: in '  My: Project?.  ', ':' and '?' become '-', then spaces and dots are trimmed from
  // both ends, leaving 'My- Project-'. A name that trims to nothing becomes 'Untitled Project'.
  const std::vector<Case> cases = {
      {"  My: Project?.  ", "My- Project-"},
      {"...", "Untitled Project"},
      {"", "Untitled Project"},
      {"   ", "Untitled Project"},
      {" . name . ", "name"},
      {"a/b\\c", "a-b-c"},
      {"???", "---"},
      {"<a>|\"b\"*", "-a---b--"},
      {"tab\there\nnow", "tab-here-now"},
      {std::string("nul\0x", 5), "nul-x"},
      {"del\x7F c1\xC2\x85 end\xC2\x9F", "del- c1- end-"},
      {"\xE3\x80\x80 Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xC2\xA0",
       "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC"},
      {"CON", "CON"},
      {"v1.2", "v1.2"},
  };
  // Slashes, backslashes, reserved punctuation, tab, newline, NUL and DEL each become '-', while
  // dots inside a name, as in v1.2, and names such as CON are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_folder_name(c.name), c.folder);
  }
}

TEST(ProjectFolderName, NumberedNamesFitTheNameLimit) {
  // 250 bytes of 'a' plus four two-byte é make 258 bytes, over the 255 limit.
  const std::string a250(250, 'a');
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string folder;
    unsigned n;
    std::string expected;
  };
  // The 255 bytes include the ' n' suffix, so n=2 leaves 253 bytes for the name and n=100 leaves
  // 251, while n=1 adds no suffix.
  const std::vector<Case> cases = {
      {"Moodboard", 1, "Moodboard"},
      {"Moodboard", 2, "Moodboard 2"},
      {"Moodboard", 12, "Moodboard 12"},
      {std::string(255, 'a'), 1, std::string(255, 'a')},
      {std::string(255, 'a'), 2, std::string(253, 'a') + " 2"},
      {std::string(255, 'a'), 100, std::string(251, 'a') + " 100"},
      // Cut at a character boundary, never inside the two bytes of é.
      {a250 + e + e + e + e, 1, a250 + e + e},
      {a250 + e + e + e + e, 2, a250 + e + " 2"},
      // What the cut leaves at its end is trimmed like the ends of a name.
      {std::string(254, 'a') + " bb", 1, std::string(254, 'a')},
      {std::string(252, 'a') + ". .x", 2, std::string(252, 'a') + " 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.substr(0, 20) + "... n=" + std::to_string(c.n));
    // Traced: with n=2 and a limit of 253, 250 bytes of 'a' plus two é would be 254, so only one é
    // stays; with 254 'a' plus ' bb' and n=1, the cut leaves a trailing space, which is trimmed.
    const std::string got = numbered_folder_name(c.folder, c.n);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), 255u);
  }
}

TEST(UniqueProjectDir, NumbersTakenNames) {
  TempDir dir;
  const fs::path ws = dir / "workspace";
  // The free name is returned without being created; only the workspace folder is made.
  auto first = unique_project_dir(ws, "Moodboard");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, ws / "Moodboard");
  EXPECT_TRUE(fs::is_directory(ws)) << "the workspace is created";
  EXPECT_TRUE(fs::is_empty(ws)) << "nothing is created inside it";

  fs::create_directory(ws / "Moodboard");
  fs::create_directory(ws / "Moodboard 2");
  // Moodboard and Moodboard 2 are taken, so the numbering goes on to 3.
  EXPECT_EQ(unique_project_dir(ws, "Moodboard").value(), ws / "Moodboard 3");

  // A regular file, or a link that leads nowhere, takes the name as well.
  write_file(ws / "Notes", "x");
  EXPECT_EQ(unique_project_dir(ws, "Notes").value(), ws / "Notes 2");
  fs::create_symlink(dir / "nowhere", ws / "Board");
  EXPECT_EQ(unique_project_dir(ws, "Board").value(), ws / "Board 2");

  // The name first passes through project_folder_name, so it is sanitized before the taken-name
  // check.
  EXPECT_EQ(unique_project_dir(ws, "My: Board?").value(), ws / "My- Board-");
  EXPECT_EQ(unique_project_dir(ws, " ... ").value(), ws / "Untitled Project");
}

TEST(UniqueProjectDir, LongNamesGiveFoldersThatCanBeCreated) {
  TempDir dir;
  const std::string name = std::string(250, 'a') + "\xF0\x9F\x8E\xA8\xF0\x9F\x8E\xA8";  // 258 bytes
  auto first = unique_project_dir(dir.path(), name);
  ASSERT_TRUE(first) << first.error();
  // 255 bytes leave room for the first of the two four-byte characters only.
  EXPECT_EQ(first->filename().string(), std::string(250, 'a') + "\xF0\x9F\x8E\xA8");
  ASSERT_TRUE(fs::create_directory(*first));
  // The first folder now exists, so the name is numbered: ' 2' leaves 253 bytes, and a four-byte
  // character after 250 bytes would need 254, so it is dropped.
  auto second = unique_project_dir(dir.path(), name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->filename().string(), std::string(250, 'a') + " 2");
  EXPECT_TRUE(fs::create_directory(*second));
}

TEST(UniqueProjectDir, WorkspaceThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "");
  // The workspace's parent is a regular file, so creating the workspace fails with the OS text for
  // not-a-directory, os error 20.
  EXPECT_EQ(error_of(unique_project_dir(dir / "file" / "ws", "Board")),
            "Could not create parent directory: Not a directory (os error 20)");
}

TEST(DefaultProjectsDir, DocumentsFolderElseHome) {
  // With no user-dirs file, the projects folder sits directly under home.
  FakeHome home;
  auto plain = resolve_default_projects_dir();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, home.home() / "Brimvellion");

  // An XDG_DOCUMENTS_DIR entry, with $HOME replaced by the home folder, moves the projects folder
  // under that documents folder.
  write_file(home.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  auto docs = resolve_default_projects_dir();
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(*docs, home.home() / "Docs" / "Brimvellion");
  EXPECT_FALSE(fs::exists(home.home() / "Docs")) << "nothing is created or looked at";
}

}  // namespace
}  // namespace brim
