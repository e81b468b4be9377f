#pragma once
// What the ledger says about books over time: every change of a book with the value it replaced,
// the books that were deleted with the values they had, and the transactions that bring a deleted
// book back. Pure functions of the ordered ledger entries (the Ledger runs them under its lock);
// any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

// One change of one field of one book, as the catalogue saw it when the entry was applied.
struct BookChange {
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  int64_t time = 0;
  std::string bookId;
  // The lower-case field name ("title", "author", ...).
  std::string field;
  std::string oldValue;
  std::string newValue;
  PublicKey actor{};
  // An empty title: the book was deleted (newValue is empty, oldValue its last title).
  bool deletion = false;
  // A title for a book that did not exist: the book was added (or brought back).
  bool creation = false;
};

// A book that existed once and is not in the catalogue now.
struct DeletedBook {
  // Every field as it was just before the deletion.
  Book last;
  int64_t deletedAt = 0;
  PublicKey deletedBy{};
};

// Every change of the book `bookId` (every book when absent), newest first, at most `limit` of them
// (0: all). `ledger` is in ledger order and holds accepted entries only, as a Ledger keeps them; an
// entry that changed nothing (a field set to the value it had, a field of a missing book, the
// deletion of a missing book) is no change and is left out.
std::vector<BookChange> bookHistory(std::span<const Transaction> ledger, const std::optional<std::string>& bookId,
                                    size_t limit = 0);

// The books that the ledger deleted and that are not back, the latest deletion first.
std::vector<DeletedBook> deletedBooks(std::span<const Transaction> ledger);

// The field transactions that bring the deleted book `bookId` back under its own id with its last
// values (title first, then every non-empty field in field order), signed with the settings' key
// pair. Fails with "No deleted book with the id X." when the ledger never deleted it, "The book X is
// not deleted." while it exists, and with the ledger's own error ("Transaction is invalid, in
// context.") when `current`'s users would not let this computer change books; nothing is made then.
[[nodiscard]] Result<std::vector<Transaction>> restoreBook(const Settings& settings, std::span<const Transaction> ledger,
                                                           const State& current, const std::string& bookId);

}  // namespace varbo
