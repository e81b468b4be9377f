#pragma once
// A small ledger for exchanges against scripted peers and for fuzzing: transactions known by their
// signatures, kept in signature order, with a version that hashes their canonical texts. It checks
// no signature (so tests can use made-up ones) and drops a transaction whose subject is "invalid",
// as the real evaluation drops what it cannot accept.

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
  Result<Transaction> lookupTransactionBySignature(const std::string& signature) override;
  void evaluateTransactions(std::vector<Transaction> transactions) override;

  // Evaluates canonical texts (made by fakeTransaction, for instance).
  void add(const std::vector<std::string>& texts);
  void addUser(const std::string& publicKeyHex);
  // The canonical texts of every batch given to evaluateTransactions, the empty ones included.
  std::vector<std::vector<std::string>> evaluations();
  size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, Transaction> bySignature_;
  std::set<std::string> users_;
  std::vector<std::vector<std::string>> evaluations_;
};

// A canonical text with a zero actor and a made-up signature derived from the subject: the parser
// reads it, and writing the parsed transaction gives the same bytes back.
std::string fakeTransaction(const std::string& subject);
// The signature hex of a text made by fakeTransaction.
std::string fakeSignature(const std::string& subject);

}  // namespace varbo::testing
