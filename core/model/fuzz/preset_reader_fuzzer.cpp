// libFuzzer target over everything that reads preset bytes from outside: the container reader
// (both layouts), the header-only reader, the compact payload readers, the text form of a sealed
// render preset and the request records.
//
// The first byte picks the route, so one corpus exercises all of them; payloads for the legacy
// route are sealed first, so that the fuzzer reaches the body readers behind the seal.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/model/compact.hpp"
#include "core/model/container.hpp"

using namespace zelvik::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t route = data[0] % 5;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  switch (route) {
    case 0:
      (void)read_preset_container(bytes);
      (void)read_preset_header(bytes);
      break;
    case 1:
      if (auto sealed = seal_preset_payload(bytes)) (void)read_preset_container(std::move(*sealed));
      break;
    case 2:
      (void)decode_compact_preset(bytes);
      (void)decode_legacy_compact_preset(bytes);
      (void)decode_thumbnail_block(bytes);
      break;
    case 3:
      (void)decode_sealed_render_preset_text(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      break;
    default: {
      CompactReader reader(bytes);
      std::size_t left = 4;
      if (!read_int_rect_element(reader, left)) break;
      if (!read_optional_string(reader, left)) break;
      if (!read_optional_texture_set(reader, left)) break;
      (void)read_render_preset_sequence(reader, left);
      break;
    }
  }
  return 0;
}
