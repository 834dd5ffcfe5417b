// Node types and where new nodes land on the canvas.
//
// Pure functions of their arguments: no lock, no I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "storage/db/graph_records.h"

namespace brim {

inline constexpr double kColumnPitch = 280.0;
inline constexpr double kRowPitch = 190.0;
inline constexpr double kGridOrigin = 120.0;
inline constexpr int kGridColumns = 4;
inline constexpr int kGridCandidates = 200;
inline constexpr double kGeneratedOffsetX = 280.0;

struct CanvasPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CanvasPoint&, const CanvasPoint&) = default;
};

// Answers "invalid_request" unless `type` is one of the five node types (case matters).
Result<void> check_node_type(std::string_view type);

// The media node type of a file by its extension, or "invalid_file" "unsupported file type".
Result<std::string> node_type_for_extension(const std::filesystem::path& path);

// The grid cell of a canvas position: each coordinate divided by its pitch, rounded half away
// from zero, saturated to 64 bits (a NaN gives 0).
std::pair<std::int64_t, std::int64_t> canvas_cell(double x, double y);

// The first free cell of the 4-column grid; when all 200 are taken, below the grid by the number
// of nodes.
CanvasPoint place_origin_node(std::span<const AssetNode> nodes);

// Right of the inputs, fanned up and down by the number of earlier generations from them.
CanvasPoint place_generated_node(const ProjectGraph& graph, std::span<const std::string> input_ids);

// The grid rule over precomputed occupancy, for callers that keep the occupied cells themselves.
// `occupied(cell)` answers whether a cell is taken; `node_count` counts every node.
template <class Occupied>
CanvasPoint place_on_grid(Occupied&& occupied, std::size_t node_count) {
  for (int i = 0; i < kGridCandidates; ++i) {
    const double x = kGridOrigin + kColumnPitch * (i % kGridColumns);
    const double y = kGridOrigin + kRowPitch * (i / kGridColumns);
    if (!occupied(canvas_cell(x, y))) return {x, y};
  }
  return {kGridOrigin, kGridOrigin + kRowPitch * static_cast<double>(node_count)};
}

}  // namespace brim
