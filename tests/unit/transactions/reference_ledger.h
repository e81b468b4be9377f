/*
 * Merges each non-empty batch into the stored blocks by lessThan order while rebuilding the state
 * from nothing. evaluateTransactions keeps one position in blocks and one in the sorted batch, and
 * tries candidates with maybeApplyTransaction against the state built so far, so an accepted early
 * insert can make later blocks invalid. Then hashBlock renews the hash chain from the lowest
 * changed index, and the new state replaces the old. Once a call returns, index i means the same
 * transaction in blocks and blocksHashes.
 */
#pragma once
// The ledger evaluation written the plain way, step by step as the rules state it: insert and erase
// in one list, replay from an empty state checking every signature every time, hash from the first
// insertion. The optimised Ledger must give the same ledger, hashes, state and log lines.

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "transactions/permissions.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/hex.h"

namespace varbo::testing {

class ReferenceLedger {
 public:
  explicit ReferenceLedger(std::optional<PublicKey> rootKey) : rootKey_(rootKey) {}

  std::vector<Transaction> blocks;
  std::vector<std::array<uint8_t, 32>> blocksHashes;
  State state;
  std::vector<std::string> log;

  void evaluateTransactions(std::vector<Transaction> batch) {
    if (batch.empty()) return;
    log.push_back("Applying " + std::to_string(batch.size()) + " transactions");
    const size_t given = batch.size();
    // A transaction given twice in one batch counts once, as one already in the ledger does.
    std::vector<Transaction> distinct;
    for (const Transaction& t : batch) {
      if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
    }
    batch = std::move(distinct);
    std::stable_sort(batch.begin(), batch.end(), lessThan);
    size_t firstTaint = blocks.size();
    State next;
    size_t bi = 0;
    size_t ni = 0;
    while (bi < blocks.size() && ni < batch.size()) {
      // Only ni moves on a match: the stored block stays at bi and is replayed in a later turn or
      // in the closing loop.
      if (blocks[bi].signature == batch[ni].signature) {
        ++ni;
      } else if (lessThan(batch[ni], blocks[bi])) {
        // bi == 0 means that no block has been accepted yet, so after a refused candidate the next
        // one is still tried as the first.
        if (!maybeApplyTransaction(next, batch[ni], bi == 0, rootKey_)) {
          log.push_back("Dropping " + batch[ni].signatureHex() + " (invalid insert)");
        } else {
          blocks.insert(blocks.begin() + static_cast<long>(bi), batch[ni]);
          firstTaint = std::min(firstTaint, bi);
          ++bi;
        }
        ++ni;
      } else if (!maybeApplyTransaction(next, blocks[bi], bi == 0, rootKey_)) {
        log.push_back("Dropping " + blocks[bi].signatureHex() + " (invalid existing during insertions)");
        // bi stays, because the next block has moved into this place. firstTaint stays too,
        // relying on an insertion further ahead having lowered it already.
        blocks.erase(blocks.begin() + static_cast<long>(bi));
      } else {
        ++bi;
      }
    }
    // Both closing loops drop without a log line, unlike the merge above. With no earlier
    // insertion the first append lands at the old size, which is where firstTaint started.
    for (; ni < batch.size(); ++ni) {
      if (maybeApplyTransaction(next, batch[ni], bi == 0, rootKey_)) {
        blocks.push_back(batch[ni]);
        ++bi;
      }
    }
    while (bi < blocks.size()) {
      if (maybeApplyTransaction(next, blocks[bi], bi == 0, rootKey_)) {
        ++bi;
      } else {
        blocks.erase(blocks.begin() + static_cast<long>(bi));
      }
    }
    blocksHashes.resize(blocks.size());
    // Must ascend, since hashBlock reads the hash at i - 1.
    for (size_t i = firstTaint; i < blocks.size(); ++i) hashBlock(i);
    next.Version = blocksHashes.empty() ? "" : toHex(blocksHashes.back());
    state = std::move(next);
    log.push_back("Applying " + std::to_string(given) + " transactions took");
  }

  std::string version() const { return blocksHashes.empty() ? "none" : toHex(blocksHashes.back()); }

  std::string file() const {
    std::string text;
    for (const Transaction& t : blocks) text += t.canonicalRepresentation();
    return text;
  }

 private:
  void hashBlock(size_t i) {
    std::string previous;
    if (i > 0) {
      previous = toHex(blocksHashes[i - 1]);
    } else {
      // With no predecessor, the chain starts from the SHA-256 of the root key's hex, which ties
      // all hashes to that root.
      std::string rootHex = rootKey_ ? toHex(*rootKey_) : "";
      std::array<uint8_t, 32> start;
      EVP_Digest(rootHex.data(), rootHex.size(), start.data(), nullptr, EVP_sha256(), nullptr);
      previous = toHex(start);
    }
    std::string text = blocks[i].canonicalRepresentation() + "LH " + previous + "\n";
    EVP_Digest(text.data(), text.size(), blocksHashes[i].data(), nullptr, EVP_sha256(), nullptr);
  }

  std::optional<PublicKey> rootKey_;
};

}  // namespace varbo::testing
