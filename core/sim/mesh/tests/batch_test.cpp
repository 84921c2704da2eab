/*
 * Checks the containers that hold mesh edges and the joining of ghost meshes into one batch. The
 * edge tests cover insertion order, duplicates, lookups among many keys, and what erasing or
 * clearing leaves behind. The batch test follows indices and draw ranges as they shift behind
 * existing content.
 */
#include <gtest/gtest.h>

#include "core/sim/mesh/edge_map.hpp"
#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"

namespace zelvik::core {
namespace {

MeshEdge edge(EdgeKey key, std::optional<std::uint64_t> midpoint = std::nullopt) {
  MeshEdge e;
  e.key = key;
  e.midpoint = midpoint;
  return e;
}

std::vector<EdgeKey> keys_in_order(const EdgeMap& map) {
  std::vector<EdgeKey> out;
  for (const MeshEdge& e : map) out.push_back(e.key);
  return out;
}

// Sums over the edges must not depend on how keys hash, so the map iterates in insertion order.
TEST(EdgeMap, IteratesInInsertionOrderWhateverTheKeys) {
  EdgeMap map;
  // Neither ascending nor descending, and one key uses its high half, so a map that sorted its
  // keys would fail the order check.
  const std::vector<EdgeKey> keys = {900, 3, (7ull << 32) | 9, 42, 1, 600000};
  for (EdgeKey k : keys) EXPECT_TRUE(map.insert(edge(k)));
  EXPECT_FALSE(map.insert(edge(42, 5)));
  EXPECT_FALSE(map.find(42)->midpoint);  // the first record stays
  EXPECT_EQ(keys_in_order(map), keys);
  map.erase_if([](const MeshEdge& e) { return e.key == 3 || e.key == 1; });
  EXPECT_EQ(keys_in_order(map), (std::vector<EdgeKey>{900, (7ull << 32) | 9, 42, 600000}));
  // This edge moved from sixth to fourth place when two before it were erased, so a lookup that
  // still used its old position would miss it.
  ASSERT_NE(map.find(600000), nullptr);
  EXPECT_EQ(map.find(600000)->key, 600000u);
  EXPECT_EQ(map.find(3), nullptr);
  map.insert(edge(3));
  EXPECT_EQ(keys_in_order(map).back(), 3u);
}

// Keys of real meshes share their low or high halves; every one of many such keys is found
// through the index's growth and after an erase, and keys never inserted are not.
TEST(EdgeMap, FindsEveryKeyOfALargeMesh) {
  EdgeMap map;
  std::vector<EdgeKey> keys;
  // Gives 300 * 39 = 11700 distinct keys, each with a low half greater than its high half.
  for (std::uint64_t i = 0; i < 300; ++i) {
    for (std::uint64_t j = i + 1; j < i + 40; ++j) keys.push_back((i << 32) | j);
  }
  for (EdgeKey k : keys) ASSERT_TRUE(map.insert(edge(k, k & 0xFF)));
  ASSERT_EQ(map.size(), keys.size());
  for (EdgeKey k : keys) {
    ASSERT_NE(map.find(k), nullptr) << k;
    EXPECT_EQ(map.find(k)->midpoint, std::optional<std::uint64_t>(k & 0xFF));
  }
  // Both halves occur in stored keys, but never as this pair, since the low half is always the
  // greater.
  EXPECT_FALSE(map.contains((7ull << 32) | 7));
  EXPECT_FALSE(map.contains(1ull << 40));
  map.erase_if([](const MeshEdge& e) { return (e.key >> 32) % 2 == 0; });
  for (EdgeKey k : keys) EXPECT_EQ(map.contains(k), (k >> 32) % 2 == 1) << k;
  EXPECT_EQ(keys_in_order(map).front(), (1ull << 32) | 2);
}

TEST(EdgeKeyIndex, KeepsTheFirstValueOfAKeyUntilCleared) {
  EdgeKeyIndex index;
  EXPECT_EQ(index.find(5), nullptr);
  // These keys differ only in their high halves, so an index that looked at the low half alone
  // would take them for duplicates. The first key is 0, which must be stored like any other.
  for (std::uint64_t k = 0; k < 1000; ++k) EXPECT_TRUE(index.emplace(k << 32, k));
  EXPECT_FALSE(index.emplace(7ull << 32, 99));
  ASSERT_NE(index.find(7ull << 32), nullptr);
  EXPECT_EQ(*index.find(7ull << 32), 7u);
  EXPECT_EQ(index.size(), 1000u);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.contains(7ull << 32));
  // The same key and value were refused before the clear; now they are accepted, so no old entry
  // lingers.
  EXPECT_TRUE(index.emplace(7ull << 32, 99));
  EXPECT_EQ(*index.find(7ull << 32), 99u);
}

GhostMeshBatch batch_of(std::size_t vertices, std::vector<std::uint32_t> indices) {
  GhostMeshBatch b;
  b.vertices.resize(vertices);
  b.indices = std::move(indices);
  return b;
}

TEST(GhostMeshBatch, AppendMovesIndicesAndRangesBehindWhatIsThere) {
  // The vertex and index counts differ on purpose: indices must shift by 10 and the ranges' first
  // indices by 12, so swapping the two offsets would show.
  GhostMeshBatch batch = batch_of(10, std::vector<std::uint32_t>(12, 0));
  GhostMeshBatch mesh = batch_of(3, {0, 1, 2});
  mesh.draw_ranges.push_back(GhostDrawRange{std::nullopt, 7, 1, 0.0f, 0.1f, 0, 3, 0});
  mesh.draw_ranges.push_back(GhostDrawRange{std::nullopt, 8, 1, 0.0f, 0.1f, 2, 1, 0});
  mesh.barrel_surface = 4;
  append_ghost_mesh(batch, std::move(mesh));
  EXPECT_EQ(batch.vertices.size(), 13u);
  EXPECT_EQ(std::vector<std::uint32_t>(batch.indices.begin() + 12, batch.indices.end()),
            (std::vector<std::uint32_t>{10, 11, 12}));
  ASSERT_EQ(batch.draw_ranges.size(), 2u);
  EXPECT_EQ(batch.draw_ranges[0].first_index, 12u);
  EXPECT_EQ(batch.draw_ranges[1].first_index, 14u);
  EXPECT_EQ(batch.barrel_surface, std::optional<std::uint64_t>(4));

  // The first present barrel surface stays; an absent one changes nothing.
  GhostMeshBatch other = batch_of(1, {0});
  other.barrel_surface = 9;
  append_ghost_mesh(batch, std::move(other));
  append_ghost_mesh(batch, batch_of(1, {0}));
  EXPECT_EQ(batch.barrel_surface, std::optional<std::uint64_t>(4));

  // The barrel surface must go too, or the first one present would carry over into the next use of
  // the batch.
  clear_ghost_mesh_batch(batch);
  EXPECT_TRUE(batch.vertices.empty() && batch.indices.empty() && batch.draw_ranges.empty());
  EXPECT_FALSE(batch.barrel_surface);
}

}  // namespace
}  // namespace zelvik::core
