// The graph tools over the active project: each answers the core's result in the agents' form,
// sends the same change notices as the front-end's commands, and passes the core's errors on.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools_fixture.h"

namespace brim::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::change;

class GraphTools : public testing::ToolsTest {};

TEST_F(GraphTools, NodesAreCreatedUpdatedCuratedAndReadBack) {
  const std::string project = open_new_project();

  // Given only a project and a type, a text node is titled "Text", has empty content and is not in
  // the gallery.
  json text = ok("create_node", json{{"project_id", project}, {"node_type", "text"}})["node"];
  const std::string text_id = text["id"];
  EXPECT_EQ(text["title"], "Text");
  EXPECT_EQ(text["content"], "");
  EXPECT_EQ(text["inGallery"], false);
  // One nodes-created notice for the active project, naming the new id.
  EXPECT_EQ(sink_->take(), (std::vector{change(project, "nodes-created", {text_id})}));
  // Keys in ascending byte order in the text as well.
  testing::ToolAnswer raw = call("get_active_project");
  EXPECT_TRUE(raw.text().starts_with(R"({"hasActive":true,"projectId":)"));

  // x is an integer and y a fraction; both come back as doubles.
  json image = ok("create_node", json{{"project_id", project},
                                      {"node_type", "image"},
                                      {"content", "x"},
                                      {"x", 40},
                                      {"y", 2.5}})["node"];
  // An image node is titled "image" and has no content member, even though content was given.
  EXPECT_EQ(image["title"], "image");
  EXPECT_FALSE(image.contains("content"));
  EXPECT_EQ(image["posX"], 40.0);
  EXPECT_EQ(image["posY"], 2.5);
  sink_->take();

  // Only content and y are given; the title and posX keep their earlier values.
  json updated = ok(
      "update_node",
      json{{"project_id", project}, {"node_id", text_id}, {"content", "a cat"}, {"y", 7}})["node"];
  EXPECT_EQ(updated["content"], "a cat");
  EXPECT_EQ(updated["title"], "Text");
  EXPECT_EQ(updated["posX"], text["posX"]);
  EXPECT_EQ(updated["posY"], 7.0);
  EXPECT_EQ(sink_->take(), (std::vector{change(project, "nodes-updated", {text_id})}));

  // The same id twice comes back once.
  json curated =
      ok("set_gallery_membership",
         json{{"project_id", project}, {"node_ids", {text_id, text_id}}, {"in_gallery", true}});
  ASSERT_EQ(curated["nodes"].size(), 1u);
  EXPECT_EQ(curated["nodes"][0]["inGallery"], true);
  // Exactly one nodes-updated notice for the text node.
  EXPECT_EQ(sink_->take(), (std::vector{change(project, "nodes-updated", {text_id})}));
  // An empty image is not a complete asset: nothing changes.
  EXPECT_EQ(failure("set_gallery_membership", json{{"project_id", project},
                                                   {"node_ids", {text_id, image["id"]}},
                                                   {"in_gallery", true}}),
            "invalid_gallery_asset: only complete local assets can be added to Gallery");
  // An empty node list is refused, whichever way in_gallery points.
  EXPECT_EQ(
      failure("set_gallery_membership",
              json{{"project_id", project}, {"node_ids", json::array()}, {"in_gallery", false}}),
      "invalid_request: at least one nodeId is required");

  // An empty project id reads the open project; the graph is not wrapped.
  json graph = ok("list_project_graph", json{{"project_id", ""}});
  // The answer has exactly two members, nodes and edges.
  ASSERT_EQ(graph.size(), 2u);
  ASSERT_EQ(graph["nodes"].size(), 2u);
  // The node read back equals the curation answer, gallery flag included.
  EXPECT_EQ(graph["nodes"][0], curated["nodes"][0]);
  EXPECT_EQ(graph["edges"], json::array());
  // Naming the project explicitly gives the same graph as the empty id.
  EXPECT_EQ(ok("list_project_graph", json{{"project_id", project}}), graph);

  // The answer lists the deleted id, and a second delete of the same id finds nothing.
  json deleted = ok("delete_node", json{{"project_id", project}, {"node_id", image["id"]}});
  EXPECT_EQ(deleted, (json{{"deletedNodeIds", {image["id"]}}}));
  EXPECT_EQ(failure("delete_node", json{{"project_id", project}, {"node_id", image["id"]}}),
            "node_not_found: node not found: " + image["id"].get<std::string>());
  // update_node passes the core's own message on under local_error, where delete_node uses
  // node_not_found.
  EXPECT_EQ(failure("update_node", json{{"project_id", project}, {"node_id", "n-none"}}),
            "local_error: Node not found: n-none");
}

TEST_F(GraphTools, TheProjectCheckIsTheCores) {
  // With nothing open, both reading and changing tools answer no_active_project, even when a path
  // is given.
  EXPECT_EQ(failure("list_project_graph", json{{"project_id", ""}}),
            "no_active_project: no project is open");
  EXPECT_EQ(failure("create_node", json{{"project_id", "/p"}, {"node_type", "text"}}),
            "no_active_project: no project is open");
  // Checks that need no lock come first, even with no project open.
  EXPECT_EQ(failure("create_node", json{{"project_id", "/p"}, {"node_type", "Text"}}),
            "invalid_request: nodeType must be text, image, video, audio, or model3d");
  // A relative source path is refused before the project check as well.
  EXPECT_EQ(failure("import_file", json{{"project_id", "/p"}, {"source_path", "rel/a.png"}}),
            "invalid_file: source path must be an absolute existing file");

  const std::string project = open_new_project();
  // In the changing tools an empty id does not stand for the open project; each one refuses it as
  // a mismatch before looking at the node id.
  for (const char* tool : {"create_node", "update_node", "delete_node"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(failure(tool, json{{"project_id", ""}, {"node_type", "text"}, {"node_id", "n"}}),
              "project_mismatch: projectId must match the active project");
  }
  // A trailing slash is not stripped, so the id must match exactly as given.
  EXPECT_EQ(failure("list_project_graph", json{{"project_id", project + "/"}}),
            "project_mismatch: projectId must match the active project");
  // None of the refused calls sent a notice.
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(GraphTools, ImportAndExportWorkWithFilesOfTheProject) {
  const std::string project = open_new_project();
  const fs::path source = home_.home() / "photo.png";
  testing::write_file(source, "png bytes");
  json imported =
      ok("import_file",
         json{{"project_id", project}, {"source_path", source.string()}, {"x", 1}})["node"];
  EXPECT_EQ(imported["type"], "image");
  EXPECT_EQ(imported["title"], "photo.png");
  // filePath is relative to the project directory, and the file was copied there.
  EXPECT_TRUE(fs::exists(fs::path(project) / imported["filePath"].get<std::string>()));
  EXPECT_EQ(sink_->take(),
            (std::vector{change(project, "nodes-created", {imported["id"].get<std::string>()})}));
  // A text node with content and an empty audio node, so that the export below has one file to
  // skip.
  ok("create_node", json{{"project_id", project}, {"node_type", "text"}, {"content", "hi"}});
  ok("create_node", json{{"project_id", project}, {"node_type", "audio"}});
  sink_->take();

  // One unknown id fails the whole export.
  EXPECT_EQ(failure("export_project", json{{"project_id", project}, {"node_ids", {"n-x"}}}),
            "node_not_found: unknown export node id: n-x");
  // Without ids: every node; the empty audio node gives no file.
  json exported = ok("export_project", json{{"project_id", ""}});
  // Files go to exports inside the project; 2 exported plus 1 skipped accounts for all three
  // nodes.
  EXPECT_EQ(exported, (json{{"directory", (fs::path(project) / "exports").string()},
                            {"exported", 2},
                            {"skipped", 1}}));
  // Exporting sends no change notice.
  EXPECT_TRUE(sink_->take().empty());
}

}  // namespace
}  // namespace brim::mcp
