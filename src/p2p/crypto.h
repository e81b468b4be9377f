#pragma once
// The primitives of the Noise channel: SHA-256, HMAC-SHA-256, X25519 and ChaCha20-Poly1305.
// Secure randomness comes from libsodium.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"

namespace varbo::p2p {

using Hash32 = std::array<uint8_t, 32>;

Hash32 sha256(std::span<const uint8_t> data);
Hash32 sha256(std::span<const uint8_t> a, std::span<const uint8_t> b);
Hash32 hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
void randomBytes(std::span<uint8_t> out);

struct X25519Pair {
  Hash32 secretKey;
  Hash32 publicKey;
};
X25519Pair x25519Generate();
X25519Pair x25519FromSecret(const Hash32& secret);
// Fails on a low-order public key (an all-zero shared secret).
[[nodiscard]] Result<Hash32> x25519(const Hash32& secretKey, const Hash32& publicKey);

// ChaCha20-Poly1305 (RFC 8439) with one key; the context is reused across messages. One thread at a time.
class ChaChaPoly {
 public:
  static constexpr size_t TAG_SIZE = 16;
  explicit ChaChaPoly(const Hash32& key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Appends ciphertext and tag to out. The nonce is four zero bytes and `nonce` little-endian.
  void seal(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  // Appends the plaintext to out; false when the tag does not verify (out is left as it was).
  [[nodiscard]] bool open(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                          std::vector<uint8_t>& out);
  // The same into caller memory: `out` takes plain.size() + TAG_SIZE bytes, or sealed.size() -
  // TAG_SIZE bytes, and may be where the input is (sealing or opening in place). A failed open
  // leaves zeros there.
  void sealInto(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* out);
  // Seals the pieces joined, without joining them first: `out` takes their total size + TAG_SIZE.
  void sealPiecesInto(uint64_t nonce, std::span<const std::span<const uint8_t>> plain, uint8_t* out);
  [[nodiscard]] bool openInto(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                              uint8_t* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Hash32 key_;
};

}  // namespace varbo::p2p
