#pragma once
// Turns a user's edit of a book or of a user's rights into signed transactions for
// evaluateTransactions. Signs with the key pair of the settings record; no lock; any thread.

#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

// One transaction per field that differs between `from` (the stored book; absent when adding) and
// `to` (the edited book; absent when deleting), in field order. Adding writes the new id into `to`.
// Errors: "Nothing to diff.", "Title cannot be empty.", "Not talking about the same book.", and
// makeTransaction's refusals (a line feed in a field); on failure nothing is made and `to` keeps its id.
[[nodiscard]] Result<std::vector<Transaction>> diffBooks(const Settings& settings, const std::optional<Book>& from,
                                                         std::optional<Book>& to);

// One user change for the key `subject`: "au" or "u" when `exists`, a revocation otherwise. Fails
// only with makeTransaction's refusals.
[[nodiscard]] Result<std::vector<Transaction>> makeUserChange(const Settings& settings, const std::string& subject,
                                                              bool exists, bool admin);

// A new book id: this computer's public key in hexadecimal, "-" and a random version-4 UUID.
std::string newBookId(const PublicKey& publicKey);

}  // namespace varbo
