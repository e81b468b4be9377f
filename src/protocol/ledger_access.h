#pragma once
// What a sync exchange needs of the local ledger, in the terms that travel on the wire: canonical
// transaction texts and signatures as lower-case hexadecimal. The ledger binding
// (protocol/ledger_binding.h) implements it over the catalogue ledger; tests may use a small one.
//
// Threads: an exchange calls these from its own dispatch thread while other exchanges, edits and
// evaluations run; each call must take whatever lock it needs for its own duration only.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo {

class LedgerAccess {
 public:
  virtual ~LedgerAccess() = default;

  // The ledger's version: "none" when it is empty, otherwise 64 lower-case hexadecimal digits.
  virtual std::string currentTransactionVersion() = 0;
  // Whether the public key, as hexadecimal text, is a user of the current catalogue state.
  virtual bool isUser(const std::string& publicKeyHex) = 0;
  // The signature of every ledger entry, in ledger order.
  virtual std::vector<std::string> allTransactionSignatures() = 0;
  // The canonical text of the entry with this signature (compared byte for byte), or the error
  // "Transaction not found.".
  [[nodiscard]] virtual Result<std::string> lookupTransactionBySignature(const std::string& signature) = 0;
  // Checks that `text` starts with one transaction's canonical text; the error is the parser's.
  [[nodiscard]] virtual Status parseCanonicalRepresentation(std::string_view text) = 0;
  // Merges transactions, each given by a text that parseCanonicalRepresentation accepted, into the
  // ledger and announces the change. An empty list does nothing.
  virtual void evaluateTransactions(std::vector<std::string> canonicalTexts) = 0;
};

}  // namespace varbo
