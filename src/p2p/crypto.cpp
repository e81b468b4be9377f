/*
 * Wraps OpenSSL for hashing and ChaCha20-Poly1305, and libsodium for random bytes and X25519. The
 * functions that use libsodium first call ensureSodium(), and the OpenSSL algorithms are fetched
 * on first use and kept for the life of the process. A ChaChaPoly sets its key once in the
 * constructor, and each message then changes just the nonce.
 */
#include "p2p/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstring>

namespace varbo::p2p {
namespace {
struct SodiumInit {
  SodiumInit() {
    // A negative result means libsodium cannot be used, and no key could be made without it; 1
    // means it was already initialised.
    if (sodium_init() < 0) std::abort();
  }
};
// A function-local static is initialised once, even when several threads come here first together.
void ensureSodium() { static SodiumInit init; }

// Fetched once: the implicit fetch of the one-shot calls is slower and contends across threads.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

Hash32 sha256(std::span<const uint8_t> data) { return sha256(data, {}); }

// Gives the digest of a and b joined, without copying them together. The border leaves no trace:
// "ab" with "c" hashes like "a" with "bc".
Hash32 sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Hash32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, sha256Md(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Hash32 hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Hash32 out{};
  unsigned int len = 0;
  HMAC(sha256Md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

X25519Pair x25519Generate() {
  Hash32 secret;
  randomBytes(secret);
  return x25519FromSecret(secret);
}

// libsodium clamps the secret inside the multiplication, so any 32 bytes will do and the pair
// keeps them as given.
X25519Pair x25519FromSecret(const Hash32& secret) {
  ensureSodium();
  X25519Pair pair{secret, {}};
  crypto_scalarmult_curve25519_base(pair.publicKey.data(), pair.secretKey.data());
  return pair;
}

Result<Hash32> x25519(const Hash32& secretKey, const Hash32& publicKey) {
  ensureSodium();
  Hash32 shared{};
  if (crypto_scalarmult_curve25519(shared.data(), secretKey.data(), publicKey.data()) != 0) {
    return fail("The peer sent a weak Diffie-Hellman key.");
  }
  return shared;
}

// Sealing and opening have a context each, so the key set up for one direction stays in place
// while the other is used.
struct ChaChaPoly::Ctx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

namespace {
const EVP_CIPHER* chachaCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
void nonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  // Little-endian after the four zero bytes: n = 258 gives 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}
// Seals the pieces joined, as one message under nonce n.
void sealJoined(EVP_CIPHER_CTX* ctx, uint64_t n, std::span<const uint8_t> ad,
                std::span<const std::span<const uint8_t>> pieces, uint8_t* out) {
  uint8_t nonce[12];
  nonceBytes(n, nonce);
  // The null cipher and key keep those set by the constructor, which spares the key set-up for
  // each message.
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
  int len = 0;
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    EVP_EncryptUpdate(ctx, out, &len, piece.data(), static_cast<int>(piece.size()));
    // The ciphertext is as long as the plaintext, so after the loop `out` stands where the tag
    // belongs.
    out += piece.size();
  }
  EVP_EncryptFinal_ex(ctx, out, &len);
  // The tag exists only once the final call has run.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, ChaChaPoly::TAG_SIZE, out);
}
}  // namespace

ChaChaPoly::ChaChaPoly(const Hash32& key) : ctx_(std::make_unique<Ctx>()), key_(key) {
  EVP_EncryptInit_ex(ctx_->enc, chachaCipher(), nullptr, key_.data(), nullptr);
  EVP_DecryptInit_ex(ctx_->dec, chachaCipher(), nullptr, key_.data(), nullptr);
}

ChaChaPoly::~ChaChaPoly() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The caller must not use a nonce twice for sealing with one key: two messages would share a key
// stream.
void ChaChaPoly::sealInto(uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* out) {
  const std::span<const uint8_t> one[] = {plain};
  sealJoined(ctx_->enc, n, ad, one, out);
}

void ChaChaPoly::sealPiecesInto(uint64_t n, std::span<const std::span<const uint8_t>> plain, uint8_t* out) {
  sealJoined(ctx_->enc, n, {}, plain, out);
}

void ChaChaPoly::seal(uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> plain,
                      std::vector<uint8_t>& out) {
  size_t start = out.size();
  // Growing `out` can move its memory, so `plain` must not point into it; sealInto() serves
  // sealing in place.
  out.resize(start + plain.size() + TAG_SIZE);
  sealInto(n, ad, plain, out.data() + start);
}

bool ChaChaPoly::openInto(uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> sealed, uint8_t* out) {
  // Without this check the subtraction below would wrap around to a huge size.
  if (sealed.size() < TAG_SIZE) return false;
  uint8_t nonce[12];
  nonceBytes(n, nonce);
  size_t plainSize = sealed.size() - TAG_SIZE;
  EVP_DecryptInit_ex(ctx_->dec, nullptr, nullptr, nullptr, nonce);
  int len = 0;
  if (!ad.empty()) EVP_DecryptUpdate(ctx_->dec, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (plainSize > 0) EVP_DecryptUpdate(ctx_->dec, out, &len, sealed.data(), static_cast<int>(plainSize));
  EVP_CIPHER_CTX_ctrl(ctx_->dec, EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, const_cast<uint8_t*>(sealed.data() + plainSize));
  // The plaintext has been written to `out` before this call compares the tag.
  if (EVP_DecryptFinal_ex(ctx_->dec, out + plainSize, &len) <= 0) {
    // Nothing unauthenticated may be left where a caller could read it.
    OPENSSL_cleanse(out, plainSize);
    return false;
  }
  return true;
}

bool ChaChaPoly::open(uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                      std::vector<uint8_t>& out) {
  if (sealed.size() < TAG_SIZE) return false;
  size_t start = out.size();
  out.resize(start + sealed.size() - TAG_SIZE);
  if (!openInto(n, ad, sealed, out.data() + start)) {
    // Takes back the room added above, so a failed message leaves earlier contents as they were.
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace varbo::p2p
