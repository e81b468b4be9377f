/*
 * Lets a sync exchange run on the real Ledger by passing the protocol's calls straight to it. It
 * adds no state, lock or check of its own, so results, errors and thread safety are those of the
 * Ledger methods.
 */
#pragma once
// The protocol's view of the catalogue ledger. Holds a reference: the ledger must outlive it.
// Any thread, as the ledger's own methods.

#include "protocol/ledger_access.h"
#include "transactions/ledger.h"

namespace varbo {

class LedgerBinding : public LedgerAccess {
 public:
  explicit LedgerBinding(Ledger& ledger) : ledger_(ledger) {}

  std::string currentTransactionVersion() override { return ledger_.currentTransactionVersion(); }
  // The second half of the lookup's result says whether the key was found; the first is dropped.
  bool isUser(const std::string& publicKeyHex) override { return ledger_.lookupUser(publicKeyHex).second; }
  std::vector<std::string> allTransactionSignatures() override { return ledger_.allTransactionSignatures(); }
  // Replaces the base version, which would build a hexadecimal text per entry and decode it again.
  std::vector<Signature> signatureList() override { return ledger_.signatureList(); }
  Result<Transaction> lookupTransactionBySignature(const std::string& signature) override {
    return ledger_.lookupTransactionBySignature(signature);
  }
  Status appendCanonicalBySignature(std::string_view signature, std::string& out) override {
    return ledger_.appendCanonicalBySignature(signature, out);
  }
  void evaluateTransactions(std::vector<Transaction> transactions) override {
    ledger_.evaluateTransactions(std::move(transactions));
  }
  // Hands the known outcomes on; the base version would drop them.
  void evaluateCheckedTransactions(std::vector<Transaction> transactions, std::vector<SignatureCheck> checks) override {
    ledger_.evaluateTransactions(std::move(transactions), std::move(checks));
  }

 private:
  Ledger& ledger_;
};

}  // namespace varbo
