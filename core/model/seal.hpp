#pragma once
// Sealing of preset payloads: AES-256-GCM under the build's fixed key and nonce, no associated
// data, the 16-byte tag after the ciphertext.
//
// The key ships inside every program and the nonce never changes, so a seal keeps casual eyes
// off a preset and protects nothing: whatever comes out of an opened payload is untrusted input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace zelvik::core {

inline constexpr std::size_t kSealTagBytes = 16;

// The cipher refused: a payload shorter than its tag, a tag that does not match (another key,
// a damaged or truncated payload), or a cipher that could not be set up.
struct CipherError {
  bool operator==(const CipherError&) const = default;
};

inline constexpr std::string_view kCipherErrorText = "unspecified cipher failure";

// Encrypts the plaintext in place and appends the tag.
std::expected<std::vector<std::uint8_t>, CipherError> seal_bytes(
    std::vector<std::uint8_t> plaintext);

// Decrypts in place and checks the tag in constant time; returns exactly size - 16 bytes. On a
// mismatch the decrypted bytes are wiped before the buffer is released.
std::expected<std::vector<std::uint8_t>, CipherError> open_sealed_bytes(
    std::vector<std::uint8_t> sealed);

}  // namespace zelvik::core
