# Writes the bytes of INPUT into OUTPUT as the body of zelvik::assets::default_barrel_jpeg().
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from assets/barrel/default_barrel.jpg; do not edit.
#include \"assets/barrel/default_barrel.hpp\"
namespace zelvik::assets {
namespace {
constexpr std::uint8_t k_default_barrel[] = {${bytes}};
}
std::span<const std::uint8_t> default_barrel_jpeg() { return k_default_barrel; }
}  // namespace zelvik::assets
")
