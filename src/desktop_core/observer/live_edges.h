// The generation edges that have a job in this process, by (project id, edge id).
//
// Starting a generation and resuming a project's pending ones each register the edge through a
// token that moves with the job; whatever drops the job drops the token and ends the entry. Resume
// skips the edges already live, so an edge never has two jobs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace brim {

using LiveEdgeKey = std::pair<std::string, std::string>;  // (project id, edge id)

class LiveEdgeSet;

// One registered edge; move-only, releases its entry when destroyed or reset.
class LiveEdgeToken {
 public:
  LiveEdgeToken() = default;
  LiveEdgeToken(LiveEdgeToken&& other) noexcept
      : set_(std::move(other.set_)), key_(std::move(other.key_)) {}
  LiveEdgeToken& operator=(LiveEdgeToken&& other) noexcept;
  LiveEdgeToken(const LiveEdgeToken&) = delete;
  LiveEdgeToken& operator=(const LiveEdgeToken&) = delete;
  ~LiveEdgeToken() { reset(); }

  void reset() noexcept;
  explicit operator bool() const { return set_ != nullptr; }

 private:
  friend class LiveEdgeSet;
  LiveEdgeToken(std::shared_ptr<LiveEdgeSet> set, LiveEdgeKey key)
      : set_(std::move(set)), key_(std::move(key)) {}

  std::shared_ptr<LiveEdgeSet> set_;
  LiveEdgeKey key_;
};

class LiveEdgeSet : public std::enable_shared_from_this<LiveEdgeSet> {
 public:
  // Registers the edge; nullopt when it is live already.
  std::optional<LiveEdgeToken> add(std::string project_id, std::string edge_id);
  std::set<LiveEdgeKey> snapshot() const;
  bool contains(const LiveEdgeKey& key) const;

 private:
  friend class LiveEdgeToken;
  void remove(const LiveEdgeKey& key) noexcept;

  mutable std::mutex mutex_;
  std::set<LiveEdgeKey> keys_;
};

}  // namespace brim
