#pragma once
// The rules of rights: which transactions are well formed and signed (isValid), which of those a
// state permits (maybeApplyTransaction), and what an applied one does (interpretTransaction).
// These run only on a State that no other thread can see yet; they take no lock.

#include <optional>

#include "settings/settings.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

// The structural rules of a user change (64-byte subject) or a book change (longer than 65 bytes).
bool isWellFormed(const Transaction& t);

// Well formed and its signature verifies.
bool isValid(const Transaction& t);

// Applies t to `state` when t is valid and its actor may make it; otherwise leaves the state alone
// and fails with "Transaction is invalid." or "Transaction is invalid, in context.". `first` is true
// when nothing precedes t in the ledger being built; only then may the root key act unlisted.
[[nodiscard]] Status maybeApplyTransaction(State& state, const Transaction& t, bool first,
                                           const std::optional<PublicKey>& rootKey);

// The same with the outcome of the signature check already known (true: it verifies), so a ledger
// entry checked once is not checked again on every replay.
[[nodiscard]] Status maybeApplyChecked(State& state, const Transaction& t, bool first,
                                       const std::optional<PublicKey>& rootKey, bool signatureVerifies);

// Applies t's effect without any check.
void interpretTransaction(State& state, const Transaction& t);

}  // namespace varbo
