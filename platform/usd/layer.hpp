#pragma once
// One layer as read from a file: prim and property specs keyed by their path, before any
// composition.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/usd/value.hpp"

namespace zelvik::usd {

// Maps a layer's times into its parent's: parent = scale * layer + offset.
struct LayerOffset {
  double offset = 0.0;
  double scale = 1.0;
  // This offset applied after `inner` (inner maps first).
  LayerOffset then(const LayerOffset& inner) const {
    return {scale * inner.offset + offset, scale * inner.scale};
  }
  double to_layer_time(double parent_time) const { return (parent_time - offset) / scale; }
  bool operator==(const LayerOffset&) const = default;
};

template <class T>
struct ListOp {
  bool is_explicit = false;
  std::vector<T> explicit_items;
  std::vector<T> added;
  std::vector<T> prepended;
  std::vector<T> appended;
  std::vector<T> deleted;
  std::vector<T> ordered;

  // Applies this (stronger) list op over the weaker result `items`.
  void apply(std::vector<T>& items) const {
    if (is_explicit) {
      items = explicit_items;
      return;
    }
    auto erase = [&](const T& v) {
      for (auto it = items.begin(); it != items.end();) it = (*it == v) ? items.erase(it) : it + 1;
    };
    for (const auto& d : deleted) erase(d);
    for (const auto& a : added) {
      bool found = false;
      for (const auto& x : items) found = found || x == a;
      if (!found) items.push_back(a);
    }
    std::vector<T> front;
    for (const auto& p : prepended) {
      erase(p);
      front.push_back(p);
    }
    items.insert(items.begin(), front.begin(), front.end());
    for (const auto& a : appended) {
      erase(a);
      items.push_back(a);
    }
    if (!ordered.empty()) {
      std::vector<T> result;
      std::vector<bool> used(items.size(), false);
      for (const auto& o : ordered)
        for (std::size_t i = 0; i < items.size(); ++i)
          if (!used[i] && items[i] == o) {
            result.push_back(items[i]);
            used[i] = true;
          }
      // Items not named keep their place after the ordered ones.
      for (std::size_t i = 0; i < items.size(); ++i)
        if (!used[i]) result.push_back(items[i]);
      items = std::move(result);
    }
  }
};

// A reference or payload: an asset (empty for an internal arc) and a prim path (empty for the
// target layer's default prim).
struct Reference {
  std::string asset_path;
  std::string prim_path;
  LayerOffset offset;
  bool operator==(const Reference& o) const {
    return asset_path == o.asset_path && prim_path == o.prim_path && offset == o.offset;
  }
};

struct Sublayer {
  std::string asset_path;
  LayerOffset offset;
};

enum class Specifier : std::uint8_t { Def, Over, Class };

struct TimeSample {
  double time;
  Value value;
};

struct PropertySpec {
  std::string name;
  bool is_relationship = false;
  std::string type_name;  // declared value type, e.g. "float3[]"; empty for relationships
  bool custom = false;
  bool uniform = false;
  std::optional<Value> default_value;
  std::vector<TimeSample> time_samples;  // sorted by time, no duplicates
  ListOp<std::string> targets;           // connection or relationship targets (absolute paths)
  Dictionary metadata;
};

struct PrimSpec {
  Specifier specifier = Specifier::Over;
  std::string type_name;
  Dictionary metadata;
  ListOp<Reference> references;
  ListOp<Reference> payloads;
  ListOp<std::string> inherits;
  ListOp<std::string> specializes;
  ListOp<std::string> api_schemas;
  ListOp<std::string> variant_set_names;
  std::vector<std::pair<std::string, std::string>> variant_selections;
  // Variant sets defined here: set name and its variant names in authored order. The contents
  // of a variant are the prim spec at "<prim>{set=variant}".
  std::vector<std::pair<std::string, std::vector<std::string>>> variant_sets;
  std::vector<std::string> children;    // child prim names in authored order
  std::vector<std::string> name_order;  // reorder nameChildren
  std::vector<PropertySpec> properties;

  const PropertySpec* property(std::string_view name) const;
  PropertySpec& property_for_write(std::string_view name);
};

// A namespace move authored in a layer: absolute prim paths. `unreadable` marks a relocate
// whose paths the reader could not decode (binary layers); `source` then names where it is
// authored.
struct Relocate {
  std::string source;
  std::string target;
  bool unreadable = false;
};

struct Layer {
  std::string identifier;  // resolved path; "pkg.usdz[inner.usda]" inside packages
  Dictionary metadata;
  std::vector<Sublayer> sublayers;
  std::vector<Relocate> relocates;  // layer-level and prim-level, in authored order
  // Spec paths: "/" (pseudo-root), "/A/B", variant contents as "/A{set=v}" and "/A{set=v}/B".
  std::unordered_map<std::string, PrimSpec> prims;

  const PrimSpec* prim(std::string_view path) const;
  PrimSpec& prim_for_write(const std::string& path);
  std::string default_prim() const;
};

// Readers. `identifier` names the layer in errors and anchors its relative asset paths.
std::expected<Layer, std::string> parse_usda(std::string_view text, std::string identifier);
std::expected<Layer, std::string> parse_usdc(std::span<const std::uint8_t> bytes,
                                             std::string identifier);
// Picks the reader from the first bytes ("PXR-USDC" or "#usda").
std::expected<Layer, std::string> parse_layer(std::span<const std::uint8_t> bytes,
                                              std::string identifier);

// Spec path helpers.
std::string child_spec_path(std::string_view parent, std::string_view name);
std::string variant_spec_path(std::string_view prim, std::string_view set,
                              std::string_view variant);

}  // namespace zelvik::usd
