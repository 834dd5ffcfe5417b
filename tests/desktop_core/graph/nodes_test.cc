/*
 * Tests the core's node-editing calls against an open project: creating origin nodes, importing
 * files, updating fields and positions singly or in batches, merging preview metadata and saving
 * the viewport. Successful writes are expected to put change notifications naming the affected
 * node ids on the sink, and the refusals checked here to put none. Several tests read the lineage
 * database back, through the core or a second connection. They check what was stored and that
 * placement sees writes the core did not make itself.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/reading.h"
#include "desktop_core/graph/updates.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

using NodesTest = CoreTest;

TEST_F(NodesTest, CreatedNodesFillTheGridAndAnnounceThemselves) {
  const Project p = open_new();
  std::vector<std::string> ids;
  // Five creations walk the first grid row of four cells, x 120 to 960 in steps of 280, then wrap
  // to x 120 one row down, at y 310.
  const CanvasPoint expected[] = {{120, 120}, {400, 120}, {680, 120}, {960, 120}, {120, 310}};
  for (const auto& want : expected) {
    auto node = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
    ASSERT_TRUE(node) << node.error().message;
    EXPECT_EQ(node->pos_x, want.x);
    EXPECT_EQ(node->pos_y, want.y);
    EXPECT_EQ(node->title, "Text");
    EXPECT_EQ(node->content, "");
    // An id is 38 characters: the "n-" prefix and 36 more.
    EXPECT_EQ(node->id.size(), 38u);
    EXPECT_TRUE(node->id.starts_with("n-"));
    ids.push_back(node->id);
  }
  std::vector<DesktopCoreChange> want;
  // One nodes-created notification per call, in call order.
  for (const auto& id : ids) want.push_back(change(p.path, "nodes-created", {id}));
  EXPECT_EQ(sink_->take(), want);
  // What was created is what the database holds, in creation order.
  auto graph = read_project_graph(*core_, "");
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->nodes.size(), 5u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(graph->nodes[i].id, ids[i]);
}

TEST_F(NodesTest, CreationFieldsByType) {
  const Project p = open_new();
  // An image drops the given content, and with no title it is titled "image", unlike the "Text"
  // default of a text node.
  auto image = create_origin_node(*core_, p.path, "image", std::nullopt, std::string("dropped"),
                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->content);
  EXPECT_EQ(image->title, "image");
  // An empty title is kept as given rather than replaced by a default; only x is given, so y comes
  // from the grid.
  auto video = create_origin_node(*core_, p.path, "video", std::string(""), std::nullopt, 5.5,
                                  std::nullopt);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->title, "");
  EXPECT_EQ(video->pos_x, 5.5);
  EXPECT_EQ(video->pos_y, 120);  // y from the grid, which skipped the image's cell
  // This created video is not in the gallery.
  EXPECT_FALSE(video->in_gallery);
}

TEST_F(NodesTest, FrameErrors) {
  struct Case {
    const char* label;
    bool open;
    std::string project_id;
    std::string node_type;
    const char* code;
  };
  const Project p = open_new();
  ASSERT_TRUE(close_active_project(*core_));
  // The node type is checked before the open project, so a bad type with nothing open still gives
  // invalid_request. The id must equal the open path exactly: a trailing slash or one changed
  // letter is a mismatch.
  const Case cases[] = {
      {"bad type, nothing open", false, p.path, "Text", "invalid_request"},
      {"nothing open", false, p.path, "text", "no_active_project"},
      {"other project", true, "/elsewhere", "text", "project_mismatch"},
      {"trailing slash", true, p.path + "/", "text", "project_mismatch"},
      {"letter case", true, p.path.substr(0, p.path.size() - 1) + "X", "text", "project_mismatch"},
      {"bad type, open", true, p.path, "IMAGE", "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case sets its own open or closed state, then drains the sink so only this call's
    // notifications remain.
    if (c.open) {
      ASSERT_TRUE(open_project_at(core_, p.path));
    } else {
      ASSERT_TRUE(close_active_project(*core_));
    }
    sink_->take();
    auto r = create_origin_node(*core_, c.project_id, c.node_type, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(sink_->take().empty());
  }
  // A bad argument is answered without waiting for the core state lock.
  auto held = core_->state().lock();
  auto r = create_origin_node(*core_, p.path, "Text", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nodeType must be text, image, video, audio, or model3d");
}

TEST_F(NodesTest, ImportCopiesTheFileUnderTheNodeId) {
  const Project p = open_new();
  const fs::path photo = home_.home() / "in" / "Photo.PNG";
  write_file(photo, "png-bytes");
  // The copy is named by the new node id plus the lowercased extension, the title defaults to the
  // source file name with its case, and an image gets a thumbPath preview pointing at the copy.
  auto node = import_file_node(*core_, p.path, photo.string(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->type, "image");
  EXPECT_EQ(node->title, "Photo.PNG");
  EXPECT_EQ(node->file_path, "assets/" + node->id + ".png");
  ASSERT_TRUE(node->preview_meta);
  EXPECT_EQ(node->preview_meta->text(), "{\"thumbPath\":\"assets/" + node->id + ".png\"}");
  EXPECT_EQ(read_file(fs::path(p.path) / *node->file_path), "png-bytes");
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{change(p.path, "nodes-created", {node->id})}));

  const fs::path clip = home_.home() / "in" / "clip.MOV";
  write_file(clip, "mov");
  // A given title and position are used; a video gets no preview metadata.
  auto video = import_file_node(*core_, p.path, clip.string(), std::string("My clip"), 1.0, 2.0);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->type, "video");
  EXPECT_EQ(video->title, "My clip");
  EXPECT_FALSE(video->preview_meta);
}

TEST_F(NodesTest, ImportRefusals) {
  const Project p = open_new();
  // A file named only ".png" has no stem and is refused as unsupported, as is a .txt file.
  write_file(home_.home() / "in" / ".png", "x");
  write_file(home_.home() / "in" / "notes.txt", "x");
  struct Case {
    std::string source;
    const char* code;
    const char* message;
  };
  // Relative, missing and directory sources all fail as not an absolute existing file.
  const Case cases[] = {
      {"relative.png", "invalid_file", "source path must be an absolute existing file"},
      {(home_.home() / "in" / "missing.png").string(), "invalid_file",
       "source path must be an absolute existing file"},
      {(home_.home() / "in").string(), "invalid_file", "source path must be an absolute existing file"},
      {(home_.home() / "in" / ".png").string(), "invalid_file", "unsupported file type"},
      {(home_.home() / "in" / "notes.txt").string(), "invalid_file", "unsupported file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = import_file_node(*core_, p.path, c.source, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core_error(c.code, c.message));
  }
  // No refusal leaves a copy behind in assets.
  EXPECT_TRUE(fs::is_empty(fs::path(p.path) / "assets"));
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(NodesTest, FieldAndPositionUpdates) {
  const Project p = open_new();
  auto node = create_origin_node(*core_, p.path, "text", std::string("T"), std::string("body"),
                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(node);
  sink_->take();

  // No projectId: works on the open project; only the title changes.
  auto titled = apply_node_update(*core_, std::nullopt, node->id, std::string("New"), std::nullopt,
                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(titled) << titled.error().message;
  EXPECT_EQ(titled->title, "New");
  EXPECT_EQ(titled->content, "body");
  EXPECT_EQ(titled->pos_x, 120);

  // Only a position is given, so the title and content stay as they were.
  auto moved = apply_node_update(*core_, std::nullopt, node->id, std::nullopt, std::nullopt, -3.25, 1e6);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->pos_x, -3.25);
  EXPECT_EQ(moved->pos_y, 1e6);
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{change(p.path, "nodes-updated", {node->id}),
                                                           change(p.path, "nodes-updated", {node->id})}));

  // An empty projectId is compared like any other and fails, unlike an absent one, which means the
  // open project.
  auto empty_id = apply_node_update(*core_, std::string_view(""), node->id, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(empty_id.error().code, "project_mismatch");
  auto missing = apply_node_update(*core_, std::nullopt, "n-missing", std::string("x"), std::nullopt,
                                   std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  // An unknown node id fails as local_error, with the node id in the message.
  EXPECT_EQ(missing.error(), core_error("local_error", "Node not found: n-missing"));

  // The moved node freed its grid cell.
  auto next = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pos_x, 120);
  EXPECT_EQ(next->pos_y, 120);
}

TEST_F(NodesTest, PositionBatchIsAllOrNothing) {
  const Project p = open_new();
  auto a = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto b = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  sink_->take();
  // The middle entry names no node, so the whole batch is refused: the first node stays at x 120
  // and nothing is announced.
  const std::vector<NodePosition> bad = {{a->id, 1, 1}, {"n-nope", 2, 2}, {b->id, 3, 3}};
  auto failed = apply_node_positions(*core_, p.path, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core_error("local_error", "Node not found: n-nope"));
  auto graph = read_project_graph(*core_, p.path);
  EXPECT_EQ(graph->nodes[0].pos_x, 120);
  EXPECT_TRUE(sink_->take().empty());

  // Entries apply in order, so b ends at 11,12, and the notification lists ids as given, repeats
  // included. An empty batch still succeeds and announces an empty list.
  const std::vector<NodePosition> good = {{b->id, 7, 8}, {a->id, 9, 10}, {b->id, 11, 12}};
  ASSERT_TRUE(apply_node_positions(*core_, p.path, good));
  ASSERT_TRUE(apply_node_positions(*core_, p.path, {}));
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{
                               change(p.path, "nodes-updated", {b->id, a->id, b->id}),
                               change(p.path, "nodes-updated", {}),
                           }));
  graph = read_project_graph(*core_, p.path);
  // nodes[1] is b, by creation order.
  EXPECT_EQ(graph->nodes[1].pos_x, 11);
  EXPECT_EQ(graph->nodes[1].pos_y, 12);
}

TEST_F(NodesTest, PreviewMetaMergesTopLevelKeys) {
  const Project p = open_new();
  auto node = create_origin_node(*core_, p.path, "image", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(node);
  // Top-level keys merge into the stored object: a key sent as null is stored as null, not
  // removed, keys not sent are kept, and the stored text has sorted keys.
  auto first = apply_preview_meta(*core_, p.path, node->id, nlohmann::json{{"w", 10}, {"keep", "k"}},
                                  std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  // A position sent with the metadata is applied in the same call, but only to the same node id.
  auto second = apply_preview_meta(*core_, p.path, node->id, nlohmann::json{{"w", nullptr}},
                                   NodePosition{node->id, 50, 60});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->preview_meta->text(), R"({"keep":"k","w":null})");
  EXPECT_EQ(second->pos_x, 50);
  auto other = apply_preview_meta(*core_, p.path, node->id, nlohmann::json::object(),
                                  NodePosition{"n-other", 1, 1});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), core_error("local_error", "Preview metadata position must target the same node"));
}

TEST_F(NodesTest, ViewportIsSavedInProjectJson) {
  const Project p = open_new();
  // The viewport string is stored as given, even empty, and announced as viewport-updated with no
  // node ids.
  ASSERT_TRUE(save_project_viewport(*core_, ""));
  auto doc = read_project_json(p.path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->viewport, "");
  EXPECT_EQ(sink_->take(), (std::vector<DesktopCoreChange>{change(p.path, "viewport-updated")}));
  ASSERT_TRUE(close_active_project(*core_));
  auto none = save_project_viewport(*core_, "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), core_error("no_active_project", "no project is open"));
}

TEST_F(NodesTest, CacheNoticesWritesOfAnotherConnection) {
  const Project p = open_new();
  auto a = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(a);
  // Another connection (as the generation observer has) moves the node off the first cell.
  auto other = open_lineage_db(p.path);
  ASSERT_TRUE(other);
  // The node now sits at 2000,2000, so the next placement can only land on the first cell if the
  // core reads the store again rather than reusing what it last wrote.
  ASSERT_TRUE(update_node_row(*other, a->id, std::nullopt, std::nullopt, 2000.0, 2000.0));
  auto b = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pos_x, 120);
  EXPECT_EQ(b->pos_y, 120);
}

}  // namespace
}  // namespace brim::testing

namespace brim::testing {
namespace {

TEST_F(NodesTest, ReadBackFailsLikeAWholeGraphReadOnADamagedRow) {
  const Project p = open_new();
  auto a = create_origin_node(*core_, p.path, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(a);
  auto other = open_lineage_db(p.path);
  ASSERT_TRUE(other);
  // pos_x holds text that cannot be read as a number, so any read of this project's whole graph
  // fails.
  ASSERT_TRUE(other->database().execute_batch(
      "INSERT INTO node (id, type, created_at, pos_x, in_gallery) VALUES ('n-bad', 'text', "
      "'2024-01-01T00:00:00.000Z', 'abc', 0)"));
  // find_node fails even for a sound id, which shows it reads the whole graph.
  auto whole = find_node(*other, a->id);
  ASSERT_FALSE(whole);
  auto updated = apply_node_update(*core_, std::nullopt, a->id, std::string("T"), std::nullopt,
                                   std::nullopt, std::nullopt);
  ASSERT_FALSE(updated);
  // The update's read-back fails with that same message, wrapped as local_error.
  EXPECT_EQ(updated.error(), core_error("local_error", whole.error()));
}

}  // namespace
}  // namespace brim::testing
