#include "p2p/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "proto/keys.pb.h"
#include "util/thread_start.h"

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

struct BnClearFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn secretBn() {
  Bn n(BN_secure_new());
  if (n) BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  return n;
}

// Asked between candidates and between primality rounds: 0 ends that search.
int searchGoesOn(int, int, BN_GENCB* cb) {
  return !static_cast<const std::atomic<bool>*>(BN_GENCB_get_arg(cb))->load(std::memory_order_relaxed);
}

// A random probable prime of `bits` bits, its top two bits set, with gcd(prime - 1, e) = 1: the
// first that one search per core (up to four) finds. The others stop at their next candidate or round, so the
// cores together do about the work of one search. Null when no search could run.
Bn searchPrime(int bits, const BIGNUM* e) {
  std::atomic<bool> found{false};
  std::mutex lock;
  Bn winner;
  auto search = [&] {
    BnCtx ctx(BN_CTX_secure_new());
    Bn candidate = secretBn(), less = secretBn(), gcd(BN_new());
    BN_GENCB* cb = BN_GENCB_new();
    if (ctx && candidate && less && gcd && cb) {
      BN_GENCB_set(cb, searchGoesOn, &found);
      while (BN_generate_prime_ex2(candidate.get(), bits, 0, nullptr, nullptr, cb, ctx.get())) {
        if (!BN_sub(less.get(), candidate.get(), BN_value_one()) || !BN_gcd(gcd.get(), less.get(), e, ctx.get())) break;
        if (!BN_is_one(gcd.get())) continue;
        std::lock_guard held(lock);
        if (!winner) winner = std::move(candidate);
        found.store(true, std::memory_order_relaxed);
        break;
      }
    }
    BN_GENCB_free(cb);
    // A search stopped for the winner may leave an entry on this thread's error queue, where a later
    // TLS call would take it for its own failure.
    ERR_clear_error();
  };
  // The primality rounds of the winning candidate are one search's alone, so cores beyond a few
  // would only add threads.
  const unsigned searches = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < searches; ++i) {
    // A refused thread only means fewer searches.
    auto helper = startThread(search);
    if (!helper) break;
    helpers.push_back(std::move(*helper));
  }
  search();
  for (auto& helper : helpers) helper.join();
  return winner;
}

// OpenSSL makes keys of 2048 bits and more by FIPS 186-4's auxiliary-prime method, on one core: about
// 0.2 s, which every start waits for before it can dial anyone. This draws two random probable
// primes instead, as OpenSSL does for other sizes (and did for all before 3.0), each on every core,
// in about a third of the time, and keeps what SP 800-56B asks of the key itself: the modulus has
// exactly `bits` bits, |p - q| > 2^(bits/2 - 100) and d > 2^(bits/2).
EVP_PKEY* makeRsaKey(int bits) {
  if (bits < 512) return nullptr;
  BnCtx ctx(BN_CTX_secure_new());
  Bn e(BN_new()), n(BN_new()), d = secretBn(), dp = secretBn(), dq = secretBn(), qInv = secretBn();
  Bn p1 = secretBn(), q1 = secretBn(), gcd = secretBn(), lcm = secretBn(), spread = secretBn();
  if (!ctx || !e || !n || !d || !dp || !dq || !qInv || !p1 || !q1 || !gcd || !lcm || !spread ||
      !BN_set_word(e.get(), RSA_F4)) {
    return nullptr;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bn p = searchPrime(bits - bits / 2, e.get());
    Bn q = searchPrime(bits / 2, e.get());
    if (!p || !q) return nullptr;
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q.get(), BN_FLG_CONSTTIME);
    if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
    if (!BN_sub(spread.get(), p.get(), q.get()) || !BN_mul(n.get(), p.get(), q.get(), ctx.get()) ||
        !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) || !BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), ctx.get())) {
      return nullptr;
    }
    if (BN_num_bits(spread.get()) <= bits / 2 - 100 || BN_num_bits(n.get()) != bits) continue;
    if (!BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get())) return nullptr;
    if (BN_num_bits(d.get()) <= bits / 2) continue;
    if (!BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
        !BN_mod_inverse(qInv.get(), q.get(), p.get(), ctx.get())) {
      return nullptr;
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get())) {
      params = OSSL_PARAM_BLD_to_param(bld);
    }
    EVP_PKEY_CTX* make = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY* pkey = nullptr;
    if (make && EVP_PKEY_fromdata_init(make) > 0) EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);  // clears the secret values, which the builder put in secure memory
    OSSL_PARAM_BLD_free(bld);
    return pkey;
  }
  return nullptr;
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
  EVP_PKEY* pkey = makeRsaKey(bits);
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

bool PrivateKey::checkRsaPair() const {
  if (public_.type() != KeyType::RSA || !impl_->pkey) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey, nullptr);
  bool whole = ctx && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return whole;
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
