#pragma once
// The state cache's bytes: one State in CBOR (a self-describing binary encoding), plus the
// signature with which this computer vouches for the Version it recorded. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

struct StateCache {
  State state;
  // This computer's signature over versionSigningText(state.Version); absent in a cache written
  // without one. It is only a claim until checked with the computer's own public key.
  std::optional<Signature> versionSignature;
};

[[nodiscard]] Result<std::string> encodeStateCache(const StateCache& cache);

// Reads exactly the layout encodeStateCache writes: a map of Version, Books (id to a map of the eight
// book fields), Users (key to admin flag) and an optional VersionSignature. Anything else fails.
// Lengths are bounded by the input (nothing is reserved from a declared size) and nesting is cut
// off at the layout's depth before the decoder recurses further.
[[nodiscard]] Result<StateCache> decodeStateCache(std::string_view bytes);

// The bytes signed for the recorded version; the prefix keeps them apart from any transaction body.
std::string versionSigningText(const std::string& version);

}  // namespace varbo
