#pragma once
// Asset resolution and loading: plain files, and packages (zip archives) whose entries are
// named "package.usdz[entry/path]".

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usd/layer.hpp"

namespace zelvik::usd {

// Entries of a zip archive held in memory.
class Package {
 public:
  static std::expected<Package, std::string> from_bytes(std::vector<std::uint8_t> bytes);
  const std::vector<std::string>& entries() const { return names_; }  // archive order
  bool contains(std::string_view name) const;
  std::expected<std::vector<std::uint8_t>, std::string> read(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::vector<std::string> names_;
};

// "a/./b/../c" -> "a/c"; keeps a leading "/".
std::string normalize_path(std::string_view path);

class AssetStore {
 public:
  explicit AssetStore(std::vector<std::string> search_paths) : search_(std::move(search_paths)) {}

  // Identifier of the asset that `asset` names from a layer identified by `anchor`
  // (empty anchor: relative to the working directory), or nothing when it does not exist.
  std::optional<std::string> resolve(std::string_view asset, std::string_view anchor);
  // The layer with this identifier, read once and kept.
  std::expected<const Layer*, std::string> load(const std::string& identifier);

 private:
  std::expected<const Package*, std::string> package(const std::string& path);
  bool exists(const std::string& identifier);

  std::vector<std::string> search_;
  std::map<std::string, std::expected<std::unique_ptr<Layer>, std::string>> layers_;
  std::map<std::string, std::expected<std::unique_ptr<Package>, std::string>> packages_;
};

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path);

}  // namespace zelvik::usd
