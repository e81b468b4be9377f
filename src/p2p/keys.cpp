#include "p2p/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "proto/keys.pb.h"

namespace varbo::p2p {

struct PublicKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

struct PrivateKey::Impl {
  EVP_PKEY* pkey = nullptr;             // RSA
  std::vector<uint8_t> ed25519Secret;  // 64 bytes: seed and public key
  ~Impl() {
    EVP_PKEY_free(pkey);
    if (!ed25519Secret.empty()) sodium_memzero(ed25519Secret.data(), ed25519Secret.size());
  }
};

PublicKey::PublicKey(KeyType type, std::vector<uint8_t> data, std::shared_ptr<const Impl> impl)
    : type_(type), data_(std::move(data)), impl_(std::move(impl)) {}

namespace {

EVP_PKEY* parseSpki(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey && p != der.data() + der.size()) {  // trailing bytes
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

EVP_PKEY* parseSecp256k1(std::span<const uint8_t> point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (pkey) {
    // fromdata does not check that the point lies on the curve.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    bool ok = check && EVP_PKEY_public_check(check) > 0;
    EVP_PKEY_CTX_free(check);
    if (!ok) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
  }
  return pkey;
}

bool verifySha256(EVP_PKEY* pkey, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) > 0 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

Result<PublicKey> PublicKey::fromProtobuf(std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_PUBLIC_KEY_BYTES) return fail("The public key is too large.");
  pb::PublicKey message;
  // The partial parse plus IsInitialized refuses the same messages without logging peer input.
  if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !message.IsInitialized()) {
    return fail("The public key is malformed or of an unknown type.");
  }
  std::vector<uint8_t> data(message.data().begin(), message.data().end());
  auto impl = std::make_shared<Impl>();
  switch (message.type()) {
    case pb::Ed25519:
      if (data.size() != crypto_sign_PUBLICKEYBYTES) return fail("The Ed25519 public key has the wrong length.");
      return PublicKey(KeyType::Ed25519, std::move(data), nullptr);
    case pb::RSA: {
      impl->pkey = parseSpki(data);
      if (!impl->pkey || EVP_PKEY_get_base_id(impl->pkey) != EVP_PKEY_RSA) {
        return fail("The RSA public key is malformed.");
      }
      int bits = EVP_PKEY_get_bits(impl->pkey);
      if (bits < MIN_RSA_BITS || bits > MAX_RSA_BITS) {
        return fail("The RSA public key has " + std::to_string(bits) + " bits, outside the accepted 2048 to 8192.");
      }
      return PublicKey(KeyType::RSA, std::move(data), impl);
    }
    case pb::Secp256k1:
      impl->pkey = parseSecp256k1(data);
      if (!impl->pkey) return fail("The secp256k1 public key is malformed.");
      return PublicKey(KeyType::Secp256k1, std::move(data), impl);
    case pb::ECDSA:
      impl->pkey = parseSpki(data);
      if (!impl->pkey || EVP_PKEY_get_base_id(impl->pkey) != EVP_PKEY_EC) {
        return fail("The ECDSA public key is malformed.");
      }
      return PublicKey(KeyType::ECDSA, std::move(data), impl);
  }
  return fail("The public key is of an unknown type.");
}

std::vector<uint8_t> PublicKey::toProtobuf() const {
  // Written by hand: field order, minimal varints and the explicit Type=0 of RSA are fixed by the
  // peer ID derivation, so the bytes must not depend on a serializer's choices.
  std::vector<uint8_t> out{0x08, static_cast<uint8_t>(type_), 0x12};
  size_t n = data_.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

bool PublicKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  if (type_ == KeyType::Ed25519) {
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), data_.data()) == 0;
  }
  return impl_ && verifySha256(impl_->pkey, message, signature);
}

Result<PrivateKey> PrivateKey::generateRsa(int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!pkey) return fail("Could not generate an RSA key.");
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) return fail("Could not encode the RSA public key.");
  std::vector<uint8_t> data(der, der + len);
  OPENSSL_free(der);
  auto pubImpl = std::make_shared<PublicKey::Impl>();
  EVP_PKEY_up_ref(pkey);
  pubImpl->pkey = pkey;
  return PrivateKey(PublicKey(KeyType::RSA, std::move(data), pubImpl), impl);
}

PrivateKey PrivateKey::generateEd25519() {
  std::vector<uint8_t> seed(crypto_sign_SEEDBYTES);
  randombytes_buf(seed.data(), seed.size());
  auto key = ed25519FromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return *key;
}

Result<PrivateKey> PrivateKey::ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return fail("An Ed25519 seed has 32 bytes.");
  if (sodium_init() < 0) return fail("The crypto library failed to start.");
  auto impl = std::make_shared<Impl>();
  impl->ed25519Secret.resize(crypto_sign_SECRETKEYBYTES);
  std::vector<uint8_t> pub(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_seed_keypair(pub.data(), impl->ed25519Secret.data(), seed.data());
  return PrivateKey(PublicKey(KeyType::Ed25519, std::move(pub), nullptr), impl);
}

std::vector<uint8_t> PrivateKey::sign(std::span<const uint8_t> message) const {
  if (public_.type() == KeyType::Ed25519) {
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), impl_->ed25519Secret.data());
    return sig;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<uint8_t> sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->pkey) > 0 &&
      EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) > 0) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) > 0) {
      sig.resize(len);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace varbo::p2p
