// The project tools: the open project, the registry, creating (or recovering) and opening.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_core/graph/projects.h"
#include "storage/registry.h"
#include "tools_fixture.h"

namespace brim::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ProjectTools : public testing::ToolsTest {};

TEST_F(ProjectTools, CreateOpensRegistersAndRecoversByRequestId) {
  EXPECT_EQ(ok("list_projects"), json::parse(R"({"projects":[]})"));

  json created = ok("create_project", json{{"name", " Moodboard "}, {"request_id", "req-7"}});
  const std::string id = created["projectId"];
  EXPECT_EQ(created["projectName"], "Moodboard");
  EXPECT_EQ(fs::path(id).parent_path(), fs::canonical(home_.home() / "Brimvellion"));
  EXPECT_EQ(created.size(), 3u);
  // The front-end hears of it, and may load its assets.
  EXPECT_EQ(sink_->take(), (std::vector{testing::change(id, "project-opened")}));
  EXPECT_TRUE(scope_.allows(fs::path(id) / "assets" / "a.png"));

  EXPECT_EQ(ok("get_active_project"),
            (json{{"hasActive", true}, {"projectId", id}, {"projectName", "Moodboard"}}));
  json listed = ok("list_projects");
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_EQ(listed["projects"][0]["projectId"], id);
  EXPECT_EQ(listed["projects"][0]["projectName"], "Moodboard");
  EXPECT_TRUE(listed["projects"][0].contains("lastOpened"));

  // The same request again: the same project, the same creation time, one folder.
  EXPECT_EQ(ok("create_project", json{{"name", "Moodboard"}, {"request_id", "req-7"}}), created);
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(id).parent_path())) {
    ++folders;
  }
  EXPECT_EQ(folders, 1u);

  EXPECT_EQ(failure("create_project", json{{"name", "Other"}, {"request_id", "req-7"}}),
            "idempotency_conflict: requestId was already used with a different project name");
  EXPECT_EQ(failure("create_project", json{{"name", "  "}, {"request_id", "req-8"}}),
            "invalid_request: project name must contain 1 to 120 characters");
  EXPECT_EQ(failure("create_project", json{{"name", "x"}, {"request_id", "a b"}}),
            "invalid_request: requestId must contain 1 to 128 URL-safe characters");
}

TEST_F(ProjectTools, OpenAcceptsOnlyRegisteredProjects) {
  const std::string first = open_new_project("First", "req-1");
  const std::string second = open_new_project("Second", "req-2");

  // A valid project folder that is not in the registry is refused; nothing changes.
  auto stray = create_or_recover_project(core_, home_.home() / "elsewhere", "Stray", std::nullopt);
  ASSERT_TRUE(stray);
  ASSERT_TRUE(open_project_at(core_, second));
  sink_->take();
  EXPECT_EQ(failure("open_project", json{{"project_id", stray->path}}),
            "project_not_registered: Project is not in the local Brimvellion registry.");
  EXPECT_EQ(ok("get_active_project")["projectId"], second);

  // Another spelling of a registered folder is the same project.
  EXPECT_EQ(ok("open_project", json{{"project_id", first + "/assets/.."}}),
            (json{{"projectId", first}, {"projectName", "First"}}));
  EXPECT_EQ(sink_->take(), (std::vector{testing::change(first, "project-opened")}));
  EXPECT_EQ(ok("list_projects")["projects"][0]["projectId"], first);

  // Opening the open project again sends no notice but moves it to the front of the registry.
  ok("open_project", json{{"project_id", second}});
  sink_->take();
  ok("open_project", json{{"project_id", second}});
  EXPECT_TRUE(sink_->take().empty());
  EXPECT_EQ(ok("list_projects")["projects"][0]["projectId"], second);
}

TEST_F(ProjectTools, AProjectOwnedByAnotherProcessStaysClosed) {
  const std::string first = open_new_project("First", "req-1");
  const std::string second = open_new_project("Second", "req-2");
  testing::ForeignLockHolder holder(first);  // another instance holds it
  ASSERT_TRUE(holder.holding()) << holder.report();
  EXPECT_EQ(failure("open_project", json{{"project_id", first}}),
            "project_owned: the project is already open in another Brimvellion process");
  EXPECT_EQ(ok("get_active_project")["projectId"], second);
}

TEST_F(ProjectTools, ARegistryThatCannotBeReadIsTheToolsOwnCode) {
  auto path = recent_projects_path();
  ASSERT_TRUE(path);
  testing::write_file(*path, "{not json");
  const std::string listed = failure("list_projects");
  EXPECT_TRUE(listed.starts_with("project_registry_failed: Could not parse recent-projects: "))
      << listed;
  EXPECT_TRUE(
      failure("open_project", json{{"project_id", "/x"}}).starts_with("project_not_registered: "));
  // The project is created and open; only the registry could not take it.
  const std::string created = failure("create_project", json{{"name", "A"}, {"request_id", "r"}});
  EXPECT_TRUE(created.starts_with("project_registry_failed: Could not parse recent-projects: "))
      << created;
  EXPECT_EQ(ok("get_active_project")["projectName"], "A");
}

}  // namespace
}  // namespace brim::mcp
