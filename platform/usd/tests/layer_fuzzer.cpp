// libFuzzer entry: any bytes as a layer and as a package.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usd/assets.hpp"
#include "platform/usd/layer.hpp"

// Feeds arbitrary bytes to the general layer parser, the text parser and the package reader,
// discarding the results, so a run reports only crashes and sanitizer findings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvik::usd;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)parse_layer(bytes, "fuzz.usd");
  (void)parse_usda(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.usda");
  if (auto pkg = Package::from_bytes(std::vector<std::uint8_t>(data, data + size))) {
    // Each readable entry goes back through the layer parser, labelled like fuzz.usdz[name].
    for (const auto& name : pkg->entries())
      if (auto entry = pkg->read(name)) (void)parse_layer(*entry, "fuzz.usdz[" + name + "]");
  }
  return 0;
}
