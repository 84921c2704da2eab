/*
 * Encrypts a byte buffer with AES-256-GCM and reverses it. Both directions take the vector by
 * value, work inside that buffer and share one key, one nonce and one slicing loop, so a sealed
 * buffer is the plaintext length plus the tag. The OpenSSL results are compared with 1, and a
 * failure at any step ends in the same CipherError.
 */
#include "core/model/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/model/preset_seal_secret.hpp"

namespace zelvik::core {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
// The secret is one array, key first and nonce after it, 32 + 12 = 44 bytes. key() and nonce()
// point into it unchecked, so another size has to stop the build.
static_assert(detail::kPresetSealSecret.size() == kKeyBytes + kNonceBytes);

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* key() {
  return detail::kPresetSealSecret.data();
}
const unsigned char* nonce() {
  return detail::kPresetSealSecret.data() + kKeyBytes;
}

// EVP takes int lengths: run long buffers through in slices.
template <class Update>
bool update_in_place(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size, Update update) {
  // 2^30 fits in an int. GCM works as a stream, so the cuts do not change the output: 2.5 GiB runs
  // as 1, 1 and 0.5 GiB, and an empty buffer never enters the loop.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(kSlice, size - done);
    int out = 0;
    if (update(ctx, data + done, &out, data + done, static_cast<int>(n)) != 1 ||
        out != static_cast<int>(n)) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CipherError> seal_bytes(
    std::vector<std::uint8_t> plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CipherError{});
  // The nonce length must be set before the nonce is given, hence two init calls; the null cipher
  // in the second keeps the one already chosen.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key(), nonce()) != 1) {
    return std::unexpected(CipherError{});
  }
  if (!update_in_place(ctx.get(), plaintext.data(), plaintext.size(), EVP_EncryptUpdate)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(CipherError{});
  }
  int tail = 0;
  unsigned char tag[kSealTagBytes];
  // GCM holds back no bytes, so this call writes nothing and tag is only a valid output pointer.
  // The tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagBytes, tag) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(CipherError{});
  }
  // The buffer holds ciphertext by now, so a reallocation here leaves no plaintext behind.
  plaintext.insert(plaintext.end(), tag, tag + kSealTagBytes);
  return plaintext;
}

std::expected<std::vector<std::uint8_t>, CipherError> open_sealed_bytes(
    std::vector<std::uint8_t> sealed) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes passes: an empty text with its
  // tag.
  if (sealed.size() < kSealTagBytes) return std::unexpected(CipherError{});
  const std::size_t text_size = sealed.size() - kSealTagBytes;
  unsigned char tag[kSealTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(text_size), sealed.end(), tag);

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CipherError{});
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key(), nonce()) != 1) {
    return std::unexpected(CipherError{});
  }
  // The text is decrypted before its tag is checked, so nothing may be returned until the final
  // step succeeds.
  bool ok = update_in_place(ctx.get(), sealed.data(), text_size, EVP_DecryptUpdate);
  int tail = 0;
  // The final step compares the computed tag with the stored one in constant time.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), sealed.data() + text_size, &tail) == 1 && tail == 0;
  if (!ok) {
    OPENSSL_cleanse(sealed.data(), text_size);
    return std::unexpected(CipherError{});
  }
  return std::vector<std::uint8_t>(sealed.begin(),
                                   sealed.begin() + static_cast<std::ptrdiff_t>(text_size));
}

}  // namespace zelvik::core
