/*
 * Tracks (project id, edge id) keys under one mutex. Each successful add returns a move-only token
 * that holds the set by shared reference, and resetting or destroying that token erases its key.
 */
#include "desktop_core/observer/live_edges.h"

namespace brim {

LiveEdgeToken& LiveEdgeToken::operator=(LiveEdgeToken&& other) noexcept {
  if (this != &other) {
    // The key this token held is erased before it takes over the other's.
    reset();
    set_ = std::move(other.set_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void LiveEdgeToken::reset() noexcept {
  if (set_) set_->remove(key_);
  // Clearing set_ makes a second reset, and the later destructor, do nothing.
  set_.reset();
}

std::optional<LiveEdgeToken> LiveEdgeSet::add(std::string project_id, std::string edge_id) {
  LiveEdgeKey key(std::move(project_id), std::move(edge_id));
  std::lock_guard lock(mutex_);
  if (!keys_.insert(key).second) return std::nullopt;
  return LiveEdgeToken(shared_from_this(), std::move(key));
}

std::set<LiveEdgeKey> LiveEdgeSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

bool LiveEdgeSet::contains(const LiveEdgeKey& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

void LiveEdgeSet::remove(const LiveEdgeKey& key) noexcept {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

}  // namespace brim
