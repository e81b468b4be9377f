#include "memory_ledger.h"

#include <sodium.h>

#include <algorithm>

#include "util/hex.h"

namespace varbo::testing {
namespace {

struct Found {
  std::string signature;
  size_t length;  // the transaction's bytes, up to and including its S line
};

// The signature of the first S line, or the parser's errors for what this ledger can tell.
Result<Found> signatureOf(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.size() < 2) return fail("Line too short for a tag.");
    char tag = line[0];
    if (tag == 'S') {
      auto bytes = fromHex(line.substr(2));
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->size() != 64) return fail("Signature if of invalid size.");
      return Found{toHex(*bytes), std::min(end + 1, text.size())};
    }
    if (std::string_view("DFVAT").find(tag) == std::string_view::npos) {
      return fail("Unknown field '" + std::string(1, tag) + "'.");
    }
    start = end + 1;
  }
  return fail("No signature in buffer.");
}

}  // namespace

std::string MemoryLedger::currentTransactionVersion() {
  std::lock_guard lock(mutex_);
  if (bySignature_.empty()) return "none";
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto& [signature, text] : bySignature_) {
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
  for (const auto& [signature, text] : bySignature_) out.push_back(signature);
  return out;
}

Result<std::string> MemoryLedger::lookupTransactionBySignature(const std::string& signature) {
  std::lock_guard lock(mutex_);
  auto it = bySignature_.find(signature);
  if (it == bySignature_.end()) return fail("Transaction not found.");
  return it->second;
}

Status MemoryLedger::parseCanonicalRepresentation(std::string_view text) {
  auto signature = signatureOf(text);
  if (!signature) return std::unexpected(signature.error());
  return {};
}

void MemoryLedger::evaluateTransactions(std::vector<std::string> canonicalTexts) {
  std::lock_guard lock(mutex_);
  evaluations_.push_back(canonicalTexts);
  for (const std::string& text : canonicalTexts) {
    if (text.starts_with("D invalid\n")) continue;
    auto found = signatureOf(text);
    if (!found) continue;
    // Keep only the transaction's own lines, as the real ledger keeps the parsed transaction.
    bySignature_.emplace(found->signature, text.substr(0, found->length));
  }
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

std::string fakeSignature(const std::string& subject) {
  uint8_t hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(hash, reinterpret_cast<const uint8_t*>(subject.data()), subject.size());
  return toHex(hash);
}

std::string fakeTransaction(const std::string& subject) { return "D " + subject + "\nT 5\nS " + fakeSignature(subject) + "\n"; }

}  // namespace varbo::testing
