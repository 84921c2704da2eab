#pragma once
// The edge records of a ghost mesh, keyed by the 64-bit edge key.
//
// Records are kept in insertion order and iterated in that order; the hash index serves lookups
// only. Float sums over the edges (sensor deltas, neighbour weights) therefore come out the same
// on every run and every thread, which a hash map's iteration order would not guarantee.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelvik::core {

using EdgeKey = std::uint64_t;

struct MeshEdge {
  EdgeKey key = 0;
  std::optional<std::uint64_t> midpoint;  // the vertex created on this edge, once split
  std::uint64_t a = 0;                    // smaller vertex index
  std::uint64_t b = 0;                    // larger vertex index
  bool split_now = false;                 // marked in the current refinement step
  bool converged = false;                 // never split again
  bool dead = false;                      // both ends blocked at every wavelength
};

class EdgeMap {
 public:
  MeshEdge* find(EdgeKey key) {
    const std::size_t at = slot_of(key);
    return at == kNone ? nullptr : &records_[slots_[at].record];
  }
  const MeshEdge* find(EdgeKey key) const {
    const std::size_t at = slot_of(key);
    return at == kNone ? nullptr : &records_[slots_[at].record];
  }
  bool contains(EdgeKey key) const { return slot_of(key) != kNone; }

  // Adds the record unless one with its key exists; true when added.
  bool insert(const MeshEdge& edge) {
    if (2 * (records_.size() + 1) > slots_.size()) rebuild_index(std::max<std::size_t>(16, 2 * slots_.size()));
    std::size_t at = home(edge.key);
    while (slots_[at].used) {
      if (slots_[at].key == edge.key) return false;
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = {edge.key, records_.size(), true};
    records_.push_back(edge);
    return true;
  }

  // Drops every record for which `remove` holds; the others keep their order.
  template <class Predicate>
  void erase_if(Predicate remove) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (remove(records_[i])) continue;
      if (kept != i) records_[kept] = std::move(records_[i]);
      ++kept;
    }
    if (kept == records_.size()) return;
    records_.resize(kept);
    rebuild_index(slots_.size());
  }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  auto begin() { return records_.begin(); }
  auto end() { return records_.end(); }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  // The index: open addressing with linear probing in a power-of-two table kept at most half
  // full, so that a mesh's many edges cost no allocation each (as the nodes of a hash map would).
  struct Slot {
    EdgeKey key = 0;
    std::size_t record = 0;
    bool used = false;
  };
  static constexpr std::size_t kNone = SIZE_MAX;

  std::size_t home(EdgeKey key) const {
    // Fibonacci hashing: the high bits of the product mix both vertex indices of the key.
    const int bits = std::countr_zero(slots_.size());
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  }
  std::size_t slot_of(EdgeKey key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      if (!slots_[at].used) return kNone;
      if (slots_[at].key == key) return at;
    }
  }
  void rebuild_index(std::size_t size) {
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < records_.size(); ++i) {
      std::size_t at = home(records_[i].key);
      while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {records_[i].key, i, true};
    }
  }

  std::vector<MeshEdge> records_;
  std::vector<Slot> slots_;  // empty, or a power of two long
};

}  // namespace zelvik::core
