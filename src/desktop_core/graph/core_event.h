// Change notices: how the core tells the front-end (and anyone else listening) that a project's
// graph or its open state changed.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brim {

struct DesktopCoreChange {
  std::string project_id;
  std::string kind;
  std::vector<std::string> node_ids;

  friend bool operator==(const DesktopCoreChange&, const DesktopCoreChange&) = default;
};

namespace change_kinds {
inline constexpr const char* kNodesCreated = "nodes-created";
inline constexpr const char* kNodesUpdated = "nodes-updated";
inline constexpr const char* kNodesDeleted = "nodes-deleted";
inline constexpr const char* kViewportUpdated = "viewport-updated";
inline constexpr const char* kProjectOpened = "project-opened";
inline constexpr const char* kProjectClosed = "project-closed";
inline constexpr const char* kGenerationUpdated = "generation-updated";
}  // namespace change_kinds

// {"projectId":…,"kind":…,"nodeIds":[…]} in that order; nodeIds is always an array.
nlohmann::ordered_json change_to_json(const DesktopCoreChange& change);

// Receives every change notice, synchronously on the thread of the operation that made the
// change, after that operation released its locks. It reports nothing back: a notice that cannot
// be delivered is lost.
class CoreEventSink {
 public:
  virtual ~CoreEventSink() = default;
  virtual void emit(DesktopCoreChange change) = 0;
};

}  // namespace brim
