#pragma once
// Base64 with the standard alphabet and "=" padding. The decoder takes only the canonical
// padded form: a length that is a multiple of 4, padding only at the end, and zero bits after
// the last byte's worth of the last symbol.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The error is the decoder's message (an invalid symbol with its byte and offset, an invalid
// length, an invalid last symbol with its byte and offset, or invalid padding).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace zelvik::core
