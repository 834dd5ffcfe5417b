/*
 * Tests deleting nodes together with every node generated from them. The fixture builds the same
 * small lineage in each test: origin nodes through the core, and generated nodes with their edges
 * written by insert_generation on a second lineage connection. Each test calls
 * delete_node_with_descendants or delete_nodes_with_descendants, then checks the returned ids, the
 * graph the core reads back, the notices the sink recorded, and the asset files on disk. Refused
 * calls must leave both the graph and the notices untouched.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/timestamp.h"
#include "desktop_core/graph/core_fixture.h"
#include "desktop_core/graph/deletion.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/reading.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

// A project with origin nodes A and E, B generated from A, C from B, D from A and E.
class DeletionTest : public CoreTest {
 protected:
  // Parents are made before their children, and the sink is emptied last so that each test sees
  // only the notices of its own calls.
  void SetUp() override {
    CoreTest::SetUp();
    p_ = open_new();
    a_ = origin("A");
    e_ = origin("E");
    b_ = generated({a_}, "B");
    c_ = generated({b_}, "C");
    d_ = generated({a_, e_}, "D");
    sink_->take();
  }

  // Made through the core so that the core places the node on its grid and knows about it.
  std::string origin(const char* title) {
    auto n = create_origin_node(*core_, p_.path, "text", std::string(title), std::string("x"),
                                std::nullopt, std::nullopt);
    EXPECT_TRUE(n);
    return n->id;
  }

  // Writes a generated node and its edge through a second connection, as the generation
  // subsystem does.
  std::string generated(std::vector<std::string> parents, const char* title,
                        std::optional<std::string> status = "succeeded",
                        std::optional<std::string> idempotency = std::nullopt,
                        std::optional<std::string> file = std::nullopt) {
    // The edge id reuses the node id after its first two characters. A status of nullopt together
    // with an idempotency key stands for a submission still pending, and "running" for one in
    // flight.
    auto db = open_lineage_db(p_.path);
    EXPECT_TRUE(db);
    AssetNode node;
    node.id = new_node_id();
    node.type = "image";
    node.title = title;
    node.file_path = file;
    node.created_at = utc_timestamp_now();
    AssetEdge edge;
    edge.id = "e-" + node.id.substr(2);
    edge.parent_node_ids = std::move(parents);
    edge.child_node_id = node.id;
    edge.capability = "image.generate";
    edge.provider = "p";
    edge.task_status = std::move(status);
    edge.idempotency_key = std::move(idempotency);
    edge.created_at = node.created_at;
    auto r = insert_generation(*db, node, edge);
    EXPECT_TRUE(r) << r.error();
    return node.id;
  }

  // An empty path reads the open project's graph; sorting lets tests compare sets of ids whatever
  // order the graph returns.
  std::vector<std::string> node_ids() {
    std::vector<std::string> ids;
    auto graph = read_project_graph(*core_, "");
    EXPECT_TRUE(graph);
    for (const auto& n : graph->nodes) ids.push_back(n.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Takes its argument by value so that callers can pass a temporary list and get it back sorted.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Project p_;
  // Ids of the five nodes that SetUp builds, named to match the class comment.
  std::string a_, b_, c_, d_, e_;
};

// D goes although its other parent E stays: one deleted parent is enough. All three edges (into B,
// C and D) touch a deleted node, so none are left.
TEST_F(DeletionTest, DeletesDescendantsThroughAnyParent) {
  auto deleted = delete_node_with_descendants(*core_, p_.path, a_);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(sorted(*deleted), sorted({a_, b_, c_, d_}));
  EXPECT_EQ(node_ids(), std::vector<std::string>{e_});
  EXPECT_TRUE(read_project_graph(*core_, "")->edges.empty());
  auto notices = sink_->take();
  // A multi-node deletion gives a single notice, whose ids are in the same order as the returned
  // list.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "nodes-deleted");
  EXPECT_EQ(notices[0].node_ids, *deleted);
}

// The id is given twice but returned once. There is one edge row per generated node, three in all;
// removing C's leaves two.
TEST_F(DeletionTest, LeafGoesAloneWithItsIncomingEdge) {
  auto deleted = delete_nodes_with_descendants(*core_, p_.path, std::vector<std::string>{c_, c_});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, std::vector<std::string>{c_});
  EXPECT_EQ(read_project_graph(*core_, "")->edges.size(), 2u);
  // A node and its own descendant in one request: each goes once.
  deleted = delete_nodes_with_descendants(*core_, p_.path, std::vector<std::string>{b_, a_});
  ASSERT_TRUE(deleted);
  // B is listed before its own ancestor A, yet each id appears once.
  EXPECT_EQ(sorted(*deleted), sorted({a_, b_, d_}));
}

TEST_F(DeletionTest, RefusalsChangeNothing) {
  // R runs under E, P is pending under C, and F has failed under D; each gets its own refusal or
  // acceptance below.
  const std::string running = generated({e_}, "R", "running");
  const std::string pending = generated({c_}, "P", std::nullopt, "gen-1");
  const std::string failed = generated({d_}, "F", "failed", "gen-2");
  sink_->take();
  struct Case {
    const char* label;
    std::vector<std::string> ids;
    CoreError error;
  };
  const Case cases[] = {
      {"child of a running edge", {running},
       core_error("generation_in_flight", "pending, queued, or running lineage cannot be deleted")},
      {"parent of a running edge", {e_},
       core_error("generation_in_flight", "pending, queued, or running lineage cannot be deleted")},
      {"ancestor of a pending submission", {b_},
       core_error("generation_in_flight", "pending, queued, or running lineage cannot be deleted")},
      {"first unknown id", {a_, "n-x", "n-y"}, core_error("node_not_found", "node not found: n-x")},
  };
  const auto before = node_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = delete_nodes_with_descendants(*core_, p_.path, c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Every refusal is checked before any row is removed, so the graph must match its state before
    // the loop.
    EXPECT_EQ(node_ids(), before);
  }
  EXPECT_TRUE(sink_->take().empty());
  // A failed generation is not in flight.
  auto r = delete_node_with_descendants(*core_, p_.path, failed);
  ASSERT_TRUE(r) << r.error().message;
}

TEST_F(DeletionTest, TheCacheFollowsTheCoresOwnWrites) {
  // A and E hold the first two grid cells; a new node goes to the third.
  auto c = create_origin_node(*core_, p_.path, "text", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
  ASSERT_TRUE(c);
  // A and E sit at x = 120 and 400, so the next free cell is at 680; B, C and D written through
  // the second connection take no cell here.
  EXPECT_EQ(c->pos_x, 680);
  auto deleted = delete_node_with_descendants(*core_, p_.path, a_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(sorted(*deleted), sorted({a_, b_, c_, d_}));
  // The freed first cell is used again, and the deleted nodes are gone for the next request.
  auto next = create_origin_node(*core_, p_.path, "text", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(next);
  // A's cell at 120 is free again after the deletion.
  EXPECT_EQ(next->pos_x, 120);
  auto again = delete_node_with_descendants(*core_, p_.path, b_);
  ASSERT_FALSE(again);
  // B was removed with A, so asking for it again must fail as unknown, not find a stale cached
  // entry.
  EXPECT_EQ(again.error(), core_error("node_not_found", "node not found: " + b_));
  deleted = delete_node_with_descendants(*core_, p_.path, e_);
  ASSERT_TRUE(deleted);
  // D went with A, so E now has no descendants and goes alone.
  EXPECT_EQ(*deleted, std::vector<std::string>{e_});
}

TEST_F(DeletionTest, EmptyRequestChecksNothing) {
  ASSERT_TRUE(close_active_project(*core_));
  sink_->take();
  // With an empty list, neither the path nor the closed project is checked, and no notice is sent.
  auto r = delete_nodes_with_descendants(*core_, "whatever", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(DeletionTest, AssetFilesGoAfterTheRows) {
  const fs::path assets = fs::path(p_.path) / "assets";
  write_file(assets / "own.png", "own");
  write_file(home_.home() / "outside.png", "outside");
  write_file(assets / "shared.png", "shared");
  fs::create_symlink(assets / "shared.png", assets / "link.png");
  fs::create_symlink(assets / "gone.png", assets / "dangling.png");
  // One node per kind of asset: a plain file, a link to a file that no node owns, a dangling link,
  // and a path with no file behind it.
  const std::string own = generated({e_}, "own", "succeeded", std::nullopt, "assets/own.png");
  const std::string link = generated({e_}, "link", "succeeded", std::nullopt, "assets/link.png");
  const std::string dangling =
      generated({e_}, "dangling", "succeeded", std::nullopt, "assets/dangling.png");
  const std::string missing = generated({e_}, "missing", "succeeded", std::nullopt, "assets/none.png");

  auto r = delete_nodes_with_descendants(*core_, p_.path,
                                         std::vector<std::string>{own, link, dangling, missing});
  // The missing file does not fail the call.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(assets / "own.png"));
  // is_symlink looks at the link itself; exists would follow it, and a dangling link would read as
  // absent even if it were still there.
  EXPECT_FALSE(fs::is_symlink(assets / "link.png"));
  EXPECT_FALSE(fs::is_symlink(assets / "dangling.png"));
  // The link's target belongs to no deleted node and stays.
  EXPECT_EQ(read_file(assets / "shared.png"), "shared");
}

TEST_F(DeletionTest, AssetPathOutsideAssetsFailsTheWholeCall) {
  const fs::path assets = fs::path(p_.path) / "assets";
  write_file(home_.home() / "outside.png", "outside");
  fs::create_symlink(home_.home() / "outside.png", assets / "escape.png");
  // One path lies outside assets/ by name; the other is inside it by name but is a link whose
  // target lies outside.
  const std::string bad = generated({e_}, "bad", "succeeded", std::nullopt, "project.json");
  const std::string escape = generated({e_}, "escape", "succeeded", std::nullopt, "assets/escape.png");
  const auto before = node_ids();
  struct Case {
    std::string id;
    const char* message;
  };
  const Case cases[] = {
      {bad, "Asset path must begin with assets/."},
      {escape, "Asset path resolves outside the project assets directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = delete_node_with_descendants(*core_, p_.path, c.id);
    ASSERT_FALSE(r);
    // The path check fails the whole call before any row is removed, so the node list and the file
    // outside the project stay as they were.
    EXPECT_EQ(r.error(), core_error("local_error", c.message));
  }
  EXPECT_EQ(node_ids(), before);
  EXPECT_EQ(read_file(home_.home() / "outside.png"), "outside");
}

TEST_F(DeletionTest, MatchesTheMultiPassRuleOnTheLoadedGraph) {
  // The cached adjacency walk and the multi-pass rule over the stored edges agree.
  const std::string f = generated({c_, e_}, "F");
  auto graph = read_project_graph(*core_, "");
  ASSERT_TRUE(graph);
  // Expected set from the stored edges, computed before the deletion changes them.
  auto expected = collect_descendants(b_, graph->edges);
  auto deleted = delete_node_with_descendants(*core_, p_.path, b_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(sorted(*deleted), sorted({expected.begin(), expected.end()}));
  EXPECT_TRUE(std::find(deleted->begin(), deleted->end(), f) != deleted->end());
}

}  // namespace
}  // namespace brim::testing
