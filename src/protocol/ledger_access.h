#pragma once
// What a sync exchange needs of the local ledger: exactly the ledger operations the protocol calls.
// LedgerBinding (protocol/ledger_binding.h) forwards them to the catalogue ledger; tests and fuzzing
// may use a small stand-in.
//
// Threads: an exchange calls these from its own dispatch thread while other exchanges, edits and
// evaluations run; each call must take whatever lock it needs for its own duration only.

#include <string>
#include <string_view>
#include <vector>

#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

class LedgerAccess {
 public:
  virtual ~LedgerAccess() = default;

  // The ledger's version: "none" when it is empty, otherwise 64 lower-case hexadecimal digits.
  virtual std::string currentTransactionVersion() = 0;
  // Whether the public key, as lower-case hexadecimal text, is a user of the current state.
  virtual bool isUser(const std::string& publicKeyHex) = 0;
  // The signature of every ledger entry in lower-case hexadecimal, in ledger order.
  virtual std::vector<std::string> allTransactionSignatures() = 0;
  // The same list as bytes, for serving it: a text per entry would take three times the memory.
  virtual std::vector<Signature> signatureList();
  // A copy of the entry with this signature (compared byte for byte), or "Transaction not found.".
  [[nodiscard]] virtual Result<Transaction> lookupTransactionBySignature(const std::string& signature) = 0;
  // Appends that entry's canonical text to `out`, or fails as the lookup does and appends nothing. A
  // ledger that can, appends without copying the entry: serving a catalogue does this per entry.
  [[nodiscard]] virtual Status appendCanonicalBySignature(std::string_view signature, std::string& out);
  // Merges the transactions into the ledger and announces the change; an empty list does nothing.
  virtual void evaluateTransactions(std::vector<Transaction> transactions) = 0;
  // The same, with checks[i] the outcome of verifySignature for transactions[i] where already known
  // (Unchecked where not). A ledger that cannot take outcomes checks everything itself.
  virtual void evaluateCheckedTransactions(std::vector<Transaction> transactions, std::vector<SignatureCheck> checks) {
    (void)checks;
    evaluateTransactions(std::move(transactions));
  }
};

}  // namespace varbo
