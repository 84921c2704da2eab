#pragma once
// The edge records of a ghost mesh, keyed by the 64-bit edge key.
//
// Records are kept in insertion order and iterated in that order; the hash index serves lookups
// only. Float sums over the edges (sensor deltas, neighbour weights) therefore come out the same
// on every run and every thread, which a hash map's iteration order would not guarantee.

#include <cstdint>
#include <optional>
#include <unordered_map>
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
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  const MeshEdge* find(EdgeKey key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  bool contains(EdgeKey key) const { return index_.contains(key); }

  // Adds the record unless one with its key exists; true when added.
  bool insert(const MeshEdge& edge) {
    const auto [it, added] = index_.try_emplace(edge.key, records_.size());
    if (added) records_.push_back(edge);
    return added;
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
  std::unordered_map<EdgeKey, std::size_t> index_;
};

}  // namespace zelvik::core
