// A multiset of occupied canvas cells, kept by the graph cache and rebuilt by the placement rule.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace brim {

class CellSet {
 public:
  using Cell = std::pair<std::int64_t, std::int64_t>;

  void add(Cell cell) { ++counts_[cell]; }
  void remove(Cell cell) {
    auto it = counts_.find(cell);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  bool contains(Cell cell) const { return counts_.contains(cell); }
  void clear() { counts_.clear(); }

 private:
  struct Hash {
    std::size_t operator()(const Cell& c) const noexcept {
      return std::hash<std::int64_t>()(c.first) * 1000003u ^ std::hash<std::int64_t>()(c.second);
    }
  };
  std::unordered_map<Cell, std::size_t, Hash> counts_;
};

}  // namespace brim
