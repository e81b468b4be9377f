#pragma once
// Identity keys of libp2p peers. Our own key is RSA-2048, made fresh at every start; remote peers may
// present Ed25519, RSA (2048 to 8192 bits), secp256k1 or ECDSA keys.
// Objects are immutable after construction and safe to share between threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace varbo::p2p {

enum class KeyType : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

// RSA keys below this size are cheap to forge signatures for, so a peer ID built on one proves nothing.
inline constexpr int MIN_RSA_BITS = 2048;
// Verifying with a huge RSA key costs a peer nothing and us a lot of CPU; every implementation caps it here.
inline constexpr int MAX_RSA_BITS = 8192;
// Bound on a serialized PublicKey we are willing to decode (an 8192-bit RSA key needs about 1.1 KiB).
inline constexpr size_t MAX_PUBLIC_KEY_BYTES = 2048;

class PublicKey {
 public:
  // Decodes the PublicKey protobuf and the key inside it. Fails on malformed bytes, an unknown type,
  // an RSA key outside [MIN_RSA_BITS, MAX_RSA_BITS] or key data that is not a valid point or key.
  [[nodiscard]] static Result<PublicKey> fromProtobuf(std::span<const uint8_t> bytes);

  KeyType type() const { return type_; }
  // The raw key data as carried in the protobuf (DER SPKI for RSA and ECDSA, raw bytes otherwise).
  const std::vector<uint8_t>& data() const { return data_; }
  // The deterministic protobuf encoding (the input of the peer ID).
  std::vector<uint8_t> toProtobuf() const;
  // True when `signature` is this key's signature of `message` under the key type's scheme.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  bool operator==(const PublicKey& other) const { return type_ == other.type_ && data_ == other.data_; }

 private:
  friend class PrivateKey;
  struct Impl;
  PublicKey(KeyType type, std::vector<uint8_t> data, std::shared_ptr<const Impl> impl);
  KeyType type_;
  std::vector<uint8_t> data_;
  std::shared_ptr<const Impl> impl_;  // parsed OpenSSL key for RSA, secp256k1 and ECDSA
};

class PrivateKey {
 public:
  // A fresh RSA key of `bits` bits, its primes searched for on every core (about 70 ms for 2048).
  [[nodiscard]] static Result<PrivateKey> generateRsa(int bits = 2048);
  // A fresh Ed25519 key; cheap, used by tests and tools.
  static PrivateKey generateEd25519();
  // An Ed25519 key from its 32-byte seed.
  [[nodiscard]] static Result<PrivateKey> ed25519FromSeed(std::span<const uint8_t> seed);

  const PublicKey& publicKey() const { return public_; }
  std::vector<uint8_t> sign(std::span<const uint8_t> message) const;
  // OpenSSL's whole check of an RSA key pair: the factors prime, the exponents and CRT values right
  // for them. Tens of milliseconds; for tests. False for other kinds of key.
  [[nodiscard]] bool checkRsaPair() const;

 private:
  struct Impl;
  PrivateKey(PublicKey pub, std::shared_ptr<const Impl> impl) : public_(std::move(pub)), impl_(std::move(impl)) {}
  PublicKey public_;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace varbo::p2p
