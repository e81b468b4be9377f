#pragma once
// A small ledger for exchanges against scripted peers and for fuzzing: a set of canonical texts
// known by their signatures, kept in signature order, with a version that is a hash of that set.
// It reads just enough of the canonical form to find a transaction's signature, and it drops a
// transaction whose subject is "invalid", as the real evaluation drops what it cannot accept.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocol/ledger_access.h"

namespace varbo::testing {

class MemoryLedger : public LedgerAccess {
 public:
  std::string currentTransactionVersion() override;
  bool isUser(const std::string& publicKeyHex) override;
  std::vector<std::string> allTransactionSignatures() override;
  Result<std::string> lookupTransactionBySignature(const std::string& signature) override;
  Status parseCanonicalRepresentation(std::string_view text) override;
  void evaluateTransactions(std::vector<std::string> canonicalTexts) override;

  void addUser(const std::string& publicKeyHex);
  // Batches given to evaluateTransactions, the empty ones included.
  std::vector<std::vector<std::string>> evaluations();
  size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> bySignature_;
  std::set<std::string> users_;
  std::vector<std::vector<std::string>> evaluations_;
};

// A transaction text in the canonical form with a made-up signature derived from the subject.
std::string fakeTransaction(const std::string& subject);
// The signature hex of a text made by fakeTransaction.
std::string fakeSignature(const std::string& subject);

}  // namespace varbo::testing
