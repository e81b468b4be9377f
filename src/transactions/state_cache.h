#pragma once
// The state cache's bytes: one State in CBOR (a self-describing binary encoding), plus the
// signature with which this computer vouches for the Version it recorded. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "transactions/sha256.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

// The ledger file's first `length` bytes, whose entries evaluate to the cached State, and their digest:
// while the file still begins with exactly these bytes, the cache is that file's State.
struct LedgerPrefix {
  uint64_t length = 0;
  Hash digest{};

  bool operator==(const LedgerPrefix&) const = default;
};

struct StateCache {
  State state;
  // This computer's signature over versionSigningText(state.Version); absent in a cache written
  // without one. It is only a claim until checked with the computer's own public key.
  std::optional<Signature> versionSignature;
  // Absent in a cache written without a known ledger file (a cached state never evaluated here).
  std::optional<LedgerPrefix> ledgerPrefix = std::nullopt;
  // The Seal, only ever the last entry, and how many bytes before it it signs. A claim until
  // checked with this computer's public key.
  std::optional<Signature> seal = std::nullopt;
  size_t sealedLength = 0;
};

[[nodiscard]] Result<std::string> encodeStateCache(const StateCache& cache);
// The same from parts, without copying a published State into a StateCache first.
// With a `sealKey`, the encoding ends in a Seal: that key's signature over sealSigningText of every
// byte before it, which vouches for the whole cache, the State's contents included.
[[nodiscard]] Result<std::string> encodeStateCache(const State& state, const std::optional<Signature>& versionSignature,
                                                   const std::optional<LedgerPrefix>& ledgerPrefix,
                                                   const PrivateKey* sealKey);

// Reads exactly the layout encodeStateCache writes: a map of Version, Books (id to a map of the eight
// book fields), Users (key to admin flag), an optional VersionSignature and an optional LedgerLength
// with its LedgerDigest (both or neither). Anything else fails.
// Lengths are bounded by the input (nothing is reserved from a declared size) and nesting is cut
// off at the layout's depth before the decoder recurses further.
[[nodiscard]] Result<StateCache> decodeStateCache(std::string_view bytes);

// The bytes signed for the recorded version; the prefix keeps them apart from any transaction body.
std::string versionSigningText(const std::string& version);
// The bytes signed by a Seal: a digest of the encoding before it, apart from every other signed text.
std::string sealSigningText(std::string_view sealedBytes);

}  // namespace varbo
