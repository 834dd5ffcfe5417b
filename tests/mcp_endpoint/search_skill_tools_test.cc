// The cross-project asset search and the Skill tools: read-only tools whose work runs to its end
// on the endpoint's worker.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json_writer.h"
#include "skill_library/installed_index.h"
#include "skill_library/library.h"
#include "storage/registry.h"
#include "support/fake_service_skills.h"
#include "tools_fixture.h"

namespace brim::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tools fixture is used unchanged, so a test here starts with no registered projects; the
// first search below depends on that and answers all three members with empty lists.
class SearchTool : public testing::ToolsTest {};

TEST_F(SearchTool, FindsGalleryAssetsOfRegisteredProjectsWithoutSwitching) {
  // The dump comparison also fixes the member order of the answer: items, truncated,
  // unavailableProjects.
  EXPECT_EQ(ok("search_assets").dump(),
            R"({"items":[],"truncated":false,"unavailableProjects":[]})");

  const std::string first = open_new_project("First", "req-1");
  json note =
      ok("create_node",
         json{{"project_id", first}, {"node_type", "text"}, {"content", "a red fox"}})["node"];
  // The note is made a gallery asset of First before Second is opened, so the hit below has to
  // come from a project that is not the open one.
  ok("set_gallery_membership",
     json{{"project_id", first}, {"node_ids", {note["id"]}}, {"in_gallery", true}});
  const std::string second = open_new_project("Second", "req-2");

  // The text has spaces around it and is in upper case, yet it matches the note "a red fox". The
  // search trims the text and ignores case.
  json page = ok("search_assets", json{{"text", " FOX "}, {"limit", 5}});
  ASSERT_EQ(page["items"].size(), 1u);
  const json& hit = page["items"][0];
  EXPECT_EQ(hit["projectId"], first);
  EXPECT_EQ(hit["projectName"], "First");
  EXPECT_EQ(hit["node"]["id"], note["id"]);
  // A hit carries the project's id and name and the node itself. It has no incomingEdge member
  // here.
  EXPECT_FALSE(hit.contains("incomingEdge"));
  EXPECT_EQ(page["truncated"], false);
  // The open project stays the open one, and the search sent no notice.
  EXPECT_EQ(ok("get_active_project")["projectId"], second);
  EXPECT_TRUE(sink_->take().empty());

  // An unregistered id selects nothing and is not reported either.
  EXPECT_EQ(ok("search_assets", json{{"project_ids", {"/not/registered"}}})["items"].size(), 0u);
  // 500 is the top of the accepted limit range (see the next test) and still returns the single
  // hit.
  EXPECT_EQ(ok("search_assets", json{{"limit", 500}})["items"].size(), 1u);
}

// Each bad argument is refused with invalid_request before any search runs. In the node_types plus
// sort case the nodeType message wins, so node types are checked before sort.
TEST_F(SearchTool, TheSearchsOwnChecksAnswer) {
  EXPECT_EQ(failure("search_assets", json{{"limit", 0}}),
            "invalid_request: limit must be between 1 and 500");
  EXPECT_EQ(failure("search_assets", json{{"limit", 501}}),
            "invalid_request: limit must be between 1 and 500");
  EXPECT_EQ(failure("search_assets", json{{"sort", "NEWEST"}}),
            "invalid_request: sort must be newest or oldest");
  EXPECT_EQ(failure("search_assets", json{{"task_states", {"running"}}}),
            "invalid_request: taskStates may contain only local or succeeded");
  EXPECT_EQ(failure("search_assets", json{{"node_types", {"gif"}}, {"sort", "x"}}),
            "invalid_request: nodeType must be text, image, video, audio, or model3d");
  // The recent-projects registry file is overwritten with "[", which is not valid JSON. The search
  // then fails with project_registry_failed rather than answering an empty page.
  auto path = recent_projects_path();
  ASSERT_TRUE(path);
  testing::write_file(*path, "[");
  EXPECT_TRUE(failure("search_assets").starts_with("project_registry_failed: Could not parse"));
}

// The key under which install_reader's "reader" entry is listed and read. Its last part is the id
// passed to add.
constexpr std::string_view kReaderKey = "mardelix/brimvellion-skills:reader";

class SkillTools : public testing::ToolsTest {
 protected:
  // Installs Skill "reader" (and "alpha", listed first) the way an install leaves them.
  InstalledSkill install_reader() { return install_reader_in(*skills_); }
  // For each Skill, writes the package files into the folder named by the manifest digest under
  // the library root, then records both entries in an installed index of version 1. It returns
  // entries[0], the reader entry, although list_skills reports alpha first.
  InstalledSkill install_reader_in(SkillLibrary& library) {
    std::vector<InstalledSkill> entries;
    const auto add = [&](std::string_view id, std::vector<testing::PackageFileSpec> files) {
      SkillPackage manifest = testing::package_manifest(files);
      testing::write_package_folder(package_dir(library.root(), manifest.digest), files);
      entries.push_back(testing::installed_entry(testing::catalog_skill(id, std::move(manifest))));
    };
    // Three kinds of file: UTF-8 text, the bytes of a PNG file, and Latin-1 text whose 0xE9 byte
    // is not valid UTF-8. read_skill reports the last two as binary.
    add("reader", {{"SKILL.md", "# Reader\n"},
                   {"images/logo.png", std::string("\x89PNG\r\n\x1a\n", 8)},
                   {"notes/latin1.md", "caf\xe9\n"}});
    add("alpha", testing::sample_skill_files("alpha"));
    auto written = write_installed_index(library.root(), InstalledIndex{1, entries});
    // EXPECT rather than ASSERT, because the helper must return a value. A failed write is
    // reported, but entries[0] is still returned.
    EXPECT_TRUE(written) << written.error().message;
    return entries[0];
  }
};

TEST_F(SkillTools, ListAndReadInstalledSkills) {
  // Unknown arguments are ignored, and with no index the answer is an empty list.
  EXPECT_EQ(ok("list_skills", json{{"ignored", true}}).dump(), R"({"skills":[]})");

  const InstalledSkill reader = install_reader();
  json listed = ok("list_skills");
  ASSERT_EQ(listed["skills"].size(), 2u);
  EXPECT_EQ(listed["skills"][0]["skillKey"], "mardelix/brimvellion-skills:alpha");
  EXPECT_EQ(listed["skills"][1], serialize_installed_skill_value(reader));

  // A null path falls back to SKILL.md. The bytes value is 9: eight characters of "# Reader" plus
  // the newline. A text answer carries its content and no localPath.
  json skill_md = ok("read_skill", json{{"skill_key", kReaderKey}, {"path", nullptr}});
  EXPECT_EQ(skill_md["path"], "SKILL.md");
  EXPECT_EQ(skill_md["kind"], "text");
  EXPECT_EQ(skill_md["content"], "# Reader\n");
  EXPECT_EQ(skill_md["bytes"], 9);
  EXPECT_FALSE(skill_md.contains("localPath"));

  // A binary answer has no content. Instead it gives localPath, a file that exists on disk.
  json logo = ok("read_skill", json{{"skill_key", kReaderKey}, {"path", "images/logo.png"}});
  EXPECT_EQ(logo["kind"], "binary");
  EXPECT_FALSE(logo.contains("content"));
  EXPECT_TRUE(fs::exists(logo["localPath"].get<std::string>()));
  // Text that is not UTF-8 is handed over as a file.
  EXPECT_EQ(ok("read_skill", json{{"skill_key", kReaderKey}, {"path", "notes/latin1.md"}})["kind"],
            "binary");
}

TEST_F(SkillTools, TheLibrarysErrorsPassUnchanged) {
  install_reader();
  // Skill keys are matched exactly: a leading space makes the key unknown instead of being
  // trimmed.
  EXPECT_EQ(failure("read_skill", json{{"skill_key", " mardelix/brimvellion-skills:reader"}}),
            "skill_not_installed: the requested Skill is not installed");
  // An empty path, a parent step, an absolute path and a backslash separator are all refused as
  // unsafe before any file is looked up.
  for (const char* path : {"", "../SKILL.md", "/etc/passwd", "images\\logo.png"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure("read_skill", json{{"skill_key", kReaderKey}, {"path", path}}),
              "skill_package_invalid: the Skill package contains an unsafe path");
  }
  // "skill.md" differs from the declared "SKILL.md" only in case and is not found, so file names
  // are compared case-sensitively.
  EXPECT_EQ(failure("read_skill", json{{"skill_key", kReaderKey}, {"path", "skill.md"}}),
            "skill_file_not_found: the requested file is not declared by the installed Skill");
  // A broken installed.json makes listing fail with skill_library_unavailable.
  testing::write_file(skills_->root() / "installed.json", "{");
  EXPECT_EQ(failure("list_skills"),
            "skill_library_unavailable: installed Skill metadata is invalid");
}

TEST_F(SkillTools, APathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The library of a user whose data folder's name is not valid UTF-8.
  auto library = std::make_shared<SkillLibrary>(home_.home() / "d\xff" / "skills");
  install_reader_in(*library);
  server_.skills = library;
  testing::ToolAnswer answer =
      call("read_skill", json{{"skill_key", kReaderKey}, {"path", "images/logo.png"}});
  ASSERT_FALSE(answer.is_error()) << answer.value().dump();
  const std::string local_path = answer.value()["localPath"];
  // The invalid byte shows up as EF BF BD, the UTF-8 form of the replacement character U+FFFD; the
  // rest of the path is kept.
  EXPECT_NE(local_path.find("/d\xef\xbf\xbd/skills/packages/"), std::string::npos) << local_path;
  // The text the transport writes is valid JSON.
  EXPECT_FALSE(json::parse(brim::json::to_compact(answer.result), nullptr, false).is_discarded());
}

}  // namespace
}  // namespace brim::mcp
