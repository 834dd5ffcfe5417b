/*
 * Tests the pure placement rules for new canvas nodes, and the node-type checks by name and by
 * file extension, with no database involved. Origin nodes fill a grid four columns wide, skipping
 * cells that existing positions fall into. Generated nodes go to the right of their inputs and fan
 * out by how many children those inputs already have.
 */
#include <gtest/gtest.h>

#include "desktop_core/graph/placement.h"

namespace brim {
namespace {

AssetNode at(std::optional<double> x, std::optional<double> y, std::string id = "n") {
  AssetNode n;
  n.id = std::move(id);
  n.pos_x = x;
  n.pos_y = y;
  return n;
}

AssetEdge edge_from(std::vector<std::string> parents, std::string child) {
  AssetEdge e;
  e.parent_node_ids = std::move(parents);
  e.child_node_id = std::move(child);
  return e;
}

TEST(Placement, GridFillsRowsOfFour) {
  std::vector<AssetNode> nodes;
  // Cells are 280 apart in x and 190 in y, starting at 120,120.
  const CanvasPoint expected[] = {{120, 120}, {400, 120}, {680, 120}, {960, 120}, {120, 310}};
  for (const auto& want : expected) {
    const CanvasPoint got = place_origin_node(nodes);
    EXPECT_EQ(got, want);
    nodes.push_back(at(got.x, got.y));
  }
}

TEST(Placement, OccupiedCellsFollowRounding) {
  struct Case {
    const char* label;
    std::vector<AssetNode> nodes;
    CanvasPoint want;
  };
  const Case cases[] = {
      {"first cell taken", {at(120, 120)}, {400, 120}},
      {"origin cell blocks nothing", {at(0, 0)}, {120, 120}},
      {"x = 140 rounds half away into column 1", {at(140, 120)}, {120, 120}},
      {"x = 139 stays in column 0", {at(139, 120)}, {400, 120}},
      {"only x set occupies nothing", {at(120, std::nullopt)}, {120, 120}},
      {"NaN counts as cell 0", {at(std::nan(""), 190)}, {400, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(place_origin_node(c.nodes), c.want);
  }
}

TEST(Placement, FullGridPlacesBelowByNodeCount) {
  std::vector<AssetNode> nodes;
  for (int i = 0; i < 200; ++i) nodes.push_back(at(120 + 280 * (i % 4), 120 + 190 * (i / 4)));
  for (int i = 0; i < 50; ++i) nodes.push_back(at(std::nullopt, std::nullopt));
  // The 200 positioned nodes fill every grid cell, so the point goes below: y = 120 + 190 × 250 =
  // 47620, counting all 250 nodes, the 50 unpositioned ones too.
  EXPECT_EQ(place_origin_node(nodes), (CanvasPoint{120, 47620}));
}

TEST(Placement, GeneratedNodeSitsRightOfItsInputsAndFansOut) {
  ProjectGraph graph;
  graph.nodes = {at(500, 300, "a"), at(-50, 100, "b"), at(200, 300, "c"), at(std::nullopt, 50, "d")};
  const std::vector<std::string> a = {"a"};
  // x is the rightmost input x plus 280, 500 + 280 = 780. y starts at the input's y and moves with
  // the count of existing children: 0 gives 300, 1 gives 110, 2 gives 490, 3 gives -80.
  EXPECT_EQ(place_generated_node(graph, a), (CanvasPoint{780, 300}));
  graph.edges.push_back(edge_from({"a"}, "x1"));
  EXPECT_EQ(place_generated_node(graph, a), (CanvasPoint{780, 110}));
  graph.edges.push_back(edge_from({"z", "a"}, "x2"));
  EXPECT_EQ(place_generated_node(graph, a), (CanvasPoint{780, 490}));
  graph.edges.push_back(edge_from({"a", "a"}, "x3"));  // counted once
  EXPECT_EQ(place_generated_node(graph, a), (CanvasPoint{780, -80}));

  const std::vector<std::string> bc = {"c", "b", "c"};
  // Repeated inputs count once: y is the mean of c and b, (300 + 100) / 2 = 200, and x is 200 +
  // 280 = 480.
  EXPECT_EQ(place_generated_node(graph, bc), (CanvasPoint{480, 200}));
  // Only negative x among the inputs: never left of 280. A missing posY still divides.
  const std::vector<std::string> bd = {"b", "d"};
  // y = (100 + 50) / 2 = 75.
  EXPECT_EQ(place_generated_node(graph, bd), (CanvasPoint{280, 75}));
  // No known input: the grid.
  const std::vector<std::string> none = {"missing"};
  EXPECT_EQ(place_generated_node(graph, none), place_origin_node(graph.nodes));
}

TEST(Placement, NodeTypesAndExtensions) {
  for (const char* ok : {"text", "image", "video", "audio", "model3d"}) {
    EXPECT_TRUE(check_node_type(ok)) << ok;
  }
  for (const char* bad : {"Text", "IMAGE", "", "model"}) {
    auto r = check_node_type(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), core_error("invalid_request",
                                    "nodeType must be text, image, video, audio, or model3d"));
  }
  struct Case {
    const char* path;
    const char* type;  // nullptr: unsupported
  };
  // The last extension decides, in any case; a bare extension, an empty or missing one, or bytes
  // that are not UTF-8 are unsupported.
  const Case cases[] = {
      {"/x/Photo.PNG", "image"}, {"/x/clip.MOV", "video"},  {"/x/a.tar.flac", "audio"},
      {"/x/m.GLB", "model3d"},   {"/x/.png", nullptr},      {"/x/notes.txt", nullptr},
      {"/x/noext", nullptr},     {"/x/ends.", nullptr},     {"/x/..", nullptr},
      {"/x/bad.\xFFpng", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = node_type_for_extension(c.path);
    if (c.type) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.type);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), core_error("invalid_file", "unsupported file type"));
    }
  }
}

}  // namespace
}  // namespace brim
