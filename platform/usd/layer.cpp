/*
 * Finds and creates the specs of a parsed layer by path, builds the path strings that key them,
 * and picks the binary or the text reader for a layer's bytes. The const lookups give null for a
 * missing spec, while the `_for_write` ones add an empty one.
 */
#include "platform/usd/layer.hpp"

#include <algorithm>

namespace zelvik::usd {

const PropertySpec* PrimSpec::property(std::string_view name) const {
  for (const auto& p : properties)
    if (p.name == name) return &p;
  return nullptr;
}

// The reference points into `properties`, so adding another property may invalidate it.
PropertySpec& PrimSpec::property_for_write(std::string_view name) {
  for (auto& p : properties)
    if (p.name == name) return p;
  properties.push_back(PropertySpec{});
  properties.back().name = std::string(name);
  return properties.back();
}

const PrimSpec* Layer::prim(std::string_view path) const {
  auto it = prims.find(std::string(path));
  return it == prims.end() ? nullptr : &it->second;
}

PrimSpec& Layer::prim_for_write(const std::string& path) {
  return prims[path];
}

std::string Layer::default_prim() const {
  auto it = metadata.find("defaultPrim");
  if (it == metadata.end()) return {};
  return it->second.as_text().value_or("");
}

std::string child_spec_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  // The pseudo-root already ends in a slash: "/" and "A" give "/A", while "/A" and "B" give
  // "/A/B".
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string variant_spec_path(std::string_view prim, std::string_view set,
                              std::string_view variant) {
  std::string out(prim);
  out += '{';
  out += set;
  out += '=';
  out += variant;
  out += '}';
  return out;
}

std::expected<Layer, std::string> parse_layer(std::span<const std::uint8_t> bytes,
                                              std::string identifier) {
  static constexpr std::string_view kCrate = "PXR-USDC";
  // The size is tested first, so a shorter input is never read past its end.
  if (bytes.size() >= kCrate.size() && std::equal(kCrate.begin(), kCrate.end(), bytes.begin()))
    return parse_usdc(bytes, std::move(identifier));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("#usda ")) return parse_usda(text, std::move(identifier));
  return std::unexpected("unrecognised layer format");
}

}  // namespace zelvik::usd
