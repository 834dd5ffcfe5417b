/*
 * Tests that change_gallery_membership flags nodes in or out of the Gallery and stores the flag in
 * the lineage database. The fixture builds one project holding a note, a blank note, an imported
 * image, and raw image nodes that are missing, outside assets/, a folder, or generated with a
 * running, failed or succeeded status. flags() reads every node's stored in_gallery back from a
 * freshly loaded graph. The tests check that adding keeps creation order and drops repeats, and
 * that one bad id refuses the whole request with no write and no event. They also check that
 * removal accepts any existing node, and which request-frame errors come first.
 */
#include "desktop_core/graph/gallery_membership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/nodes.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

// An open project holding one node of every kind that membership tells apart.
class GalleryMembershipTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    project_ = open_new();
    text_ = create("text", "some notes");
    blank_ = create("text", " \t\n");
    write_file(home_.home() / "in" / "photo.png", "png");
    auto image = import_file_node(*core_, project_.path, (home_.home() / "in/photo.png").string(),
                                  std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(image) << image.error().message;
    image_ = image->id;
    deleted_ = add_raw("image", "assets/deleted.png", std::nullopt);
    outside_ = add_raw("image", "elsewhere/x.png", std::nullopt);
    // A directory sits at an asset-like path, so folder_'s path exists but is not a file.
    fs::create_directories(fs::path(project_.path) / "assets" / "folder.png");
    folder_ = add_raw("image", "assets/folder.png", std::nullopt);
    // These three reuse the imported image's real file, so they differ only in the task_status on
    // their edge.
    running_ = add_raw("image", image->file_path, "running");
    failed_ = add_raw("image", image->file_path, "failed");
    generated_ = add_raw("image", image->file_path, "succeeded");
    // Drains the events this setup produced, so each test sees only its own.
    sink_->take();
  }

  std::string create(const std::string& type, const std::string& content) {
    auto node = create_origin_node(*core_, project_.path, type, std::nullopt, content, std::nullopt,
                                   std::nullopt);
    EXPECT_TRUE(node) << node.error().message;
    // An empty id on failure lets SetUp go on, and the EXPECT_TRUE above reports the error.
    return node ? node->id : "";
  }

  // A node written straight into the database, with an incoming edge when `status` is given.
  std::string add_raw(const std::string& type, std::optional<std::string> file_path,
                      std::optional<std::string> status) {
    AssetNode node;
    node.id = new_node_id();
    node.type = type;
    node.file_path = std::move(file_path);
    // Each call gets a later time: the first gives 00:00:01, the second 00:00:02, so the raw nodes
    // follow one another in call order.
    node.created_at = "2030-01-01T00:00:0" + std::to_string(++raw_count_) + ".000Z";
    auto db = open_lineage_db(project_.path);
    EXPECT_TRUE(db);
    // Without a status the node has no edge, as with deleted_, outside_ and folder_.
    if (!status) {
      EXPECT_TRUE(upsert_node(*db, node));
      return node.id;
    }
    AssetEdge edge;
    edge.id = "e-" + node.id;
    edge.child_node_id = node.id;
    edge.capability = "image.generate";
    edge.provider = "maker";
    edge.task_status = status;
    edge.created_at = node.created_at;
    // insert_generation stores the node together with its incoming image.generate edge, which
    // carries the status.
    EXPECT_TRUE(insert_generation(*db, node, edge));
    return node.id;
  }

  std::map<std::string, bool> flags() {
    auto db = open_lineage_db(project_.path);
    std::map<std::string, bool> out;
    // A new database handle reads what was stored, not what the call returned.
    auto graph = load_graph(*db);
    EXPECT_TRUE(graph);
    for (const auto& node : graph->nodes) out[node.id] = node.in_gallery;
    return out;
  }

  Project project_;
  int raw_count_ = 0;
  std::string text_, blank_, image_, deleted_, outside_, folder_, running_, failed_, generated_;
};

TEST_F(GalleryMembershipTest, AddsInGraphOrderAndAnnouncesOnce) {
  // generated_ comes first and image_ three times, so the answer's order and count cannot come
  // from the request.
  const std::vector<std::string> request = {generated_, image_, text_, image_, image_};
  auto added = change_gallery_membership(*core_, project_.path, request, true);
  ASSERT_TRUE(added) << added.error().message;
  std::vector<std::string> ids;
  for (const auto& node : *added) {
    EXPECT_TRUE(node.in_gallery);
    ids.push_back(node.id);
  }
  // Creation order, each node once, whatever the request's order and repeats.
  const std::vector<std::string> want = {text_, image_, generated_};
  EXPECT_EQ(ids, want);
  // A single nodes-updated event names the three ids, in the same order as the answer.
  EXPECT_EQ(sink_->take(),
            (std::vector<DesktopCoreChange>{change(project_.path, "nodes-updated", want)}));
  auto stored = flags();
  EXPECT_TRUE(stored[text_] && stored[image_] && stored[generated_]);
  // blank_ was never requested, so it keeps its stored false.
  EXPECT_FALSE(stored[blank_]);

  // Adding again writes the same value, answers the node and announces it again.
  auto again = change_gallery_membership(*core_, project_.path, std::vector{text_}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  EXPECT_EQ(sink_->take().size(), 1u);
}

TEST_F(GalleryMembershipTest, RefusalsChangeNothing) {
  // Put the valid nodes in the Gallery first, so that a refused removal would show too.
  ASSERT_TRUE(change_gallery_membership(*core_, project_.path, std::vector{text_, image_}, true));
  sink_->take();
  const auto before = flags();
  struct Case {
    const char* label;
    std::vector<std::string> ids;
    bool in_gallery;
    CoreError error;
  };
  const CoreError incomplete =
      core_error("invalid_gallery_asset", "only complete local assets can be added to Gallery");
  // Several cases put valid ids before the bad one, so a refusal must not write those either. A
  // path outside assets/ fails with its own local_error rather than invalid_gallery_asset.
  const Case cases[] = {
      {"blank text", {text_, blank_}, true, incomplete},
      {"deleted file", {image_, deleted_}, true, incomplete},
      {"a folder is no asset file", {folder_}, true, incomplete},
      {"running generation", {running_}, true, incomplete},
      {"failed generation", {failed_}, true, incomplete},
      {"path outside assets",
       {text_, outside_},
       true,
       core_error("local_error", "Asset path must begin with assets/.")},
      {"unknown id when adding",
       {text_, image_, "n-missing", generated_},
       true,
       core_error("node_not_found", "node not found: n-missing")},
      {"unknown id when removing",
       {text_, "n-missing"},
       false,
       core_error("node_not_found", "node not found: n-missing")},
      {"no ids", {}, true, core_error("invalid_request", "at least one nodeId is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto changed = change_gallery_membership(*core_, project_.path, c.ids, c.in_gallery);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), c.error);
    // Flags equal to the snapshot and an empty sink show that the refused call neither wrote nor
    // announced anything.
    EXPECT_EQ(flags(), before);
    EXPECT_TRUE(sink_->take().empty());
  }
}

TEST_F(GalleryMembershipTest, RemovalHasNoCondition) {
  const std::vector<std::string> incomplete = {blank_,  deleted_, outside_,
                                               folder_, running_, failed_};
  // None of these nodes was in the Gallery, and none could be added, yet each is answered; only
  // unknown ids refuse a removal.
  auto removed = change_gallery_membership(*core_, project_.path, incomplete, false);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->size(), incomplete.size());
  for (const auto& node : *removed) EXPECT_FALSE(node.in_gallery);
}

TEST_F(GalleryMembershipTest, FrameErrors) {
  struct Case {
    const char* label;
    bool open;
    std::string project_id;
    std::vector<std::string> ids;
    const char* code;
  };
  // The cases run in order and share state. The first two close the project, so closing when
  // nothing is open must still succeed, and the last reopens it. The first case shows an empty id
  // list is refused before the missing project. The last shows that a trailing slash makes a
  // different project id.
  const Case cases[] = {
      {"no ids, nothing open", false, project_.path, {}, "invalid_request"},
      {"nothing open", false, project_.path, {text_}, "no_active_project"},
      {"another project", true, project_.path + "/", {text_}, "project_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.open) {
      ASSERT_TRUE(open_project_at(core_, project_.path));
    } else {
      ASSERT_TRUE(close_active_project(*core_));
    }
    auto changed = change_gallery_membership(*core_, c.project_id, c.ids, true);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, c.code);
  }
}

}  // namespace
}  // namespace brim::testing
