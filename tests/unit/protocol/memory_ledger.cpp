/*
 * Holds transactions, users and a record of evaluated batches in memory, with one mutex guarding
 * all three. Texts from fakeTransaction go through add, which parses them, to
 * evaluateTransactions, which records the batch and stores its entries by signature. The version
 * and the signature list both walk that same map, so they follow one order whatever the order of
 * arrival.
 */
#include "memory_ledger.h"

#include <sodium.h>

#include "util/hex.h"

namespace varbo::testing {

std::string MemoryLedger::currentTransactionVersion() {
  std::lock_guard lock(mutex_);
  if (bySignature_.empty()) return "none";
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto& [signature, t] : bySignature_) {
    std::string text = t.canonicalRepresentation();
    crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  uint8_t hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, hash);
  return toHex(hash);
}

bool MemoryLedger::isUser(const std::string& publicKeyHex) {
  std::lock_guard lock(mutex_);
  return users_.contains(publicKeyHex);
}

std::vector<std::string> MemoryLedger::allTransactionSignatures() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [signature, t] : bySignature_) out.push_back(signature);
  return out;
}

Result<Transaction> MemoryLedger::lookupTransactionBySignature(const std::string& signature) {
  std::lock_guard lock(mutex_);
  auto it = bySignature_.find(signature);
  if (it == bySignature_.end()) return fail("Transaction not found.");
  return it->second;
}

// Texts are recorded before the subject is checked, so a dropped transaction still shows in
// evaluations(). emplace keeps the first entry under a signature and ignores later ones.
void MemoryLedger::evaluateTransactions(std::vector<Transaction> transactions) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const Transaction& t : transactions) {
    texts.push_back(t.canonicalRepresentation());
    if (t.subject != "invalid") bySignature_.emplace(t.signatureHex(), t);
  }
  evaluations_.push_back(std::move(texts));
}

// Takes no lock itself: evaluateTransactions locks the same non-recursive mutex, and holding it
// here would deadlock.
void MemoryLedger::add(const std::vector<std::string>& texts) {
  std::vector<Transaction> batch;
  for (const std::string& text : texts) batch.push_back(parseCanonicalRepresentation(text).value().t);
  evaluateTransactions(std::move(batch));
}

void MemoryLedger::addUser(const std::string& publicKeyHex) {
  std::lock_guard lock(mutex_);
  users_.insert(publicKeyHex);
}

std::vector<std::vector<std::string>> MemoryLedger::evaluations() {
  std::lock_guard lock(mutex_);
  return evaluations_;
}

size_t MemoryLedger::size() {
  std::lock_guard lock(mutex_);
  return bySignature_.size();
}

// SHA-512 gives 64 bytes, hence 128 hex digits, and the same subject gives the same signature each
// time.
std::string fakeSignature(const std::string& subject) {
  uint8_t hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(hash, reinterpret_cast<const uint8_t*>(subject.data()), subject.size());
  return toHex(hash);
}

std::string fakeTransaction(const std::string& subject) {
  return "D " + subject + "\nA " + std::string(64, '0') + "\nT 5\nS " + fakeSignature(subject) + "\n";
}

}  // namespace varbo::testing
