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
    // Neighbouring cells differ in their low bits only; mix them so that they spread over the
    // buckets (the standard hash of an integer is the integer itself).
    std::size_t operator()(const Cell& c) const noexcept {
      std::uint64_t h = static_cast<std::uint64_t>(c.first) * 0x9E3779B97F4A7C15ull;
      h ^= static_cast<std::uint64_t>(c.second) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
      h ^= h >> 31;
      h *= 0xBF58476D1CE4E5B9ull;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  std::unordered_map<Cell, std::size_t, Hash> counts_;
};

}  // namespace brim
