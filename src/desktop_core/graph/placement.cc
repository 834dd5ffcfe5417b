/*
 * Pure helpers for node types and canvas placement. check_node_type accepts the five node type
 * names, and node_type_for_extension maps a file extension to a media type through a fixed table.
 * Positions sit on a grid of kColumnPitch by kRowPitch; canvas_cell maps any position to a cell so
 * occupancy can be compared. place_origin_node takes the first free cell of a 4-column grid
 * starting at kGridOrigin, and place_generated_node puts a generation to the right of its inputs,
 * alternating below and above their mean height. Each function reads only its arguments.
 */
#include "desktop_core/graph/placement.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "common/utf8.h"
#include "desktop_core/graph/cell_set.h"

namespace brim {

// The comparison is exact, so "Text" or "IMAGE" fail.
Result<void> check_node_type(std::string_view type) {
  if (type == "text" || type == "image" || type == "video" || type == "audio" ||
      type == "model3d") {
    return {};
  }
  return std::unexpected(
      core_error(codes::kInvalidRequest, "nodeType must be text, image, video, audio, or model3d"));
}

Result<std::string> node_type_for_extension(const std::filesystem::path& path) {
  const auto unsupported = [] {
    return std::unexpected(core_error(codes::kInvalidFile, "unsupported file type"));
  };
  const std::string name = path.filename().native();
  // A path ending in a separator has an empty filename, and ".." has no extension to read.
  if (name.empty() || name == "..") return unsupported();
  const std::size_t dot = name.rfind('.');
  // No dot, or only a leading dot as in ".png", means there is no extension.
  if (dot == std::string::npos || dot == 0) return unsupported();
  std::string ext = name.substr(dot + 1);
  // Only ASCII letters are lowered: "PNG" becomes "png", other bytes stay as they are.
  if (!is_valid_utf8(ext)) return unsupported();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<const char*, const char*> kTable[] = {
      {"png", "image"}, {"jpg", "image"},   {"jpeg", "image"},  {"gif", "image"},
      {"webp", "image"}, {"avif", "image"}, {"svg", "image"},   {"mp4", "video"},
      {"mov", "video"}, {"m4v", "video"},   {"webm", "video"},  {"mp3", "audio"},
      {"wav", "audio"}, {"m4a", "audio"},   {"aac", "audio"},   {"ogg", "audio"},
      {"flac", "audio"}, {"glb", "model3d"}, {"gltf", "model3d"}, {"obj", "model3d"},
      {"fbx", "model3d"}, {"usdz", "model3d"},
  };
  // The table is scanned in order; the first equal extension decides the type.
  for (const auto& [e, type] : kTable) {
    if (ext == e) return std::string(type);
  }
  return unsupported();
}

namespace {

// Rounding and clamping come before the cast because casting a double outside the int64 range is
// undefined behaviour; 9223372036854775807.0 is stored as 2^63, so the comparison catches every
// value that cannot fit.
std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> canvas_cell(double x, double y) {
  // Example: x = 420 gives 420 / 280 = 1.5, rounded to column 2; x = -420 gives -2.
  return {saturating_round(x / kColumnPitch), saturating_round(y / kRowPitch)};
}

CanvasPoint place_origin_node(std::span<const AssetNode> nodes) {
  CellSet occupied;
  // A node missing either coordinate occupies no cell.
  for (const auto& node : nodes) {
    if (node.pos_x && node.pos_y) occupied.add(canvas_cell(*node.pos_x, *node.pos_y));
  }
  // node_count counts every node, placed or not, for the fallback row below the grid.
  return place_on_grid([&](auto cell) { return occupied.contains(cell); }, nodes.size());
}

CanvasPoint place_generated_node(const ProjectGraph& graph, std::span<const std::string> input_ids) {
  const std::unordered_set<std::string> wanted(input_ids.begin(), input_ids.end());
  std::vector<const AssetNode*> inputs;
  for (const auto& node : graph.nodes) {
    if (wanted.contains(node.id)) inputs.push_back(&node);
  }
  // Ids that match no node are ignored; when none match, the node is placed like an origin node.
  if (inputs.empty()) return place_origin_node(graph.nodes);

  std::optional<double> max_x;
  double sum_y = 0;
  for (const AssetNode* node : inputs) {
    // Inputs without pos_x do not count toward max_x; a negative maximum is clamped to 0, so x is
    // never less than kGeneratedOffsetX.
    if (node->pos_x) max_x = max_x ? std::max(*max_x, *node->pos_x) : *node->pos_x;
    if (node->pos_y) sum_y += *node->pos_y;
  }
  const double x = max_x ? kGeneratedOffsetX + std::max(*max_x, 0.0) : kGeneratedOffsetX;
  // Inputs without pos_y add nothing to sum_y but still count in the divisor.
  const double base_y = sum_y / static_cast<double>(inputs.size());

  // c counts edges with at least one wanted parent; the break counts an edge once even when
  // several of its parents are inputs.
  std::int64_t c = 0;
  for (const auto& edge : graph.edges) {
    for (const auto& parent : edge.parent_node_ids) {
      if (wanted.contains(parent)) {
        ++c;
        break;
      }
    }
  }
  // Integer division pairs the slots: c = 0 gives offset 0, c = 1 gives -190, c = 2 gives +190, c
  // = 3 gives -380, c = 4 gives +380.
  const double k = static_cast<double>((c + 1) / 2) * kRowPitch;
  const double offset = (c % 2 == 1) ? -k : k;
  return {x, base_y + offset};
}

}  // namespace brim
