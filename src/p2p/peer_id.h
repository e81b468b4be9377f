#pragma once
// Peer IDs: the multihash of a peer's serialized PublicKey (identity for keys of at most 42 bytes,
// SHA-256 otherwise). Text form is base58 of the multihash; the CIDv1 form ("b..." base32 or "z..."
// base58 multibase, codec libp2p-key) is parsed too. Immutable values.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/keys.h"
#include "util/result.h"

namespace varbo::p2p {

// Keys whose protobuf is at most this long are inlined in the ID instead of hashed.
inline constexpr size_t MAX_INLINE_KEY_BYTES = 42;
// Identity multihashes longer than this are refused: an inlined ECDSA key (95 bytes, as js-libp2p
// makes them) fits, anything much larger is not a key any implementation inlines.
inline constexpr size_t MAX_IDENTITY_DIGEST_BYTES = 128;
// Longest text we try to decode as a peer ID.
inline constexpr size_t MAX_PEER_ID_TEXT = 256;

class PeerId {
 public:
  // Validates the multihash: identity (up to MAX_IDENTITY_DIGEST_BYTES) or sha2-256 with 32 bytes.
  [[nodiscard]] static Result<PeerId> fromMultihash(std::span<const uint8_t> bytes);
  static PeerId fromPublicKey(const PublicKey& key);
  // base58 text (beginning "1" or "Qm") or a CIDv1 with the libp2p-key codec.
  [[nodiscard]] static Result<PeerId> parse(std::string_view text);

  const std::vector<uint8_t>& bytes() const { return multihash_; }
  std::string toString() const;
  std::string toCid() const;
  // The key inlined in an identity multihash, if any.
  std::optional<PublicKey> inlinedKey() const;
  // True when `key` is this peer's key (hashed or inlined).
  bool matches(const PublicKey& key) const;

  bool operator==(const PeerId&) const = default;
  auto operator<=>(const PeerId&) const = default;

 private:
  explicit PeerId(std::vector<uint8_t> multihash) : multihash_(std::move(multihash)) {}
  std::vector<uint8_t> multihash_;
};

}  // namespace varbo::p2p

template <>
struct std::hash<varbo::p2p::PeerId> {
  size_t operator()(const varbo::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
