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

// Edge key -> value, for lookups only (never iterated): open addressing with linear probing in a
// power-of-two table kept at most half full, so that a mesh's many keys cost no allocation each
// (as the nodes of a hash map would).
class EdgeKeyIndex {
 public:
  const std::uint64_t* find(EdgeKey key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = home(key);; at = next(at)) {
      if (!slots_[at].used) return nullptr;
      if (slots_[at].key == key) return &slots_[at].value;
    }
  }
  bool contains(EdgeKey key) const { return find(key) != nullptr; }

  // Adds key -> value unless the key is there; true when added.
  bool emplace(EdgeKey key, std::uint64_t value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t at = home(key);
    for (; slots_[at].used; at = next(at)) {
      if (slots_[at].key == key) return false;
    }
    slots_[at] = {key, value, true};
    ++size_;
    return true;
  }

  // Forgets every key; the table stays allocated.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    EdgeKey key = 0;
    std::uint64_t value = 0;
    bool used = false;
  };

  std::size_t home(EdgeKey key) const {
    // Fibonacci hashing: the high bits of the product mix both vertex indices of the key.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >>
                                    (64 - std::countr_zero(slots_.size())));
  }
  std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, 2 * old.size()), Slot{});
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t at = home(slot.key);
      while (slots_[at].used) at = next(at);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two long
  std::size_t size_ = 0;
};

class EdgeMap {
 public:
  MeshEdge* find(EdgeKey key) {
    const std::uint64_t* at = index_.find(key);
    return at == nullptr ? nullptr : &records_[*at];
  }
  const MeshEdge* find(EdgeKey key) const {
    const std::uint64_t* at = index_.find(key);
    return at == nullptr ? nullptr : &records_[*at];
  }
  bool contains(EdgeKey key) const { return index_.contains(key); }

  // Adds the record unless one with its key exists; true when added.
  bool insert(const MeshEdge& edge) {
    if (!index_.emplace(edge.key, records_.size())) return false;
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
    index_.clear();
    for (std::size_t i = 0; i < records_.size(); ++i) index_.emplace(records_[i].key, i);
  }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  auto begin() { return records_.begin(); }
  auto end() { return records_.end(); }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  std::vector<MeshEdge> records_;
  EdgeKeyIndex index_;
};

}  // namespace zelvik::core
