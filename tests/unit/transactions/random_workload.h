#pragma once
// Random but reproducible transactions of one collection: rights granted, changed and revoked
// (also late, with old times), book fields edited in the same millisecond, malformed subjects,
// forged values and resent duplicates, also repeated inside one batch.

#include <random>
#include <string>
#include <vector>

#include "ledger_test_util.h"

namespace varbo::testing {

class RandomWorkload {
 public:
  explicit RandomWorkload(uint64_t seed) : rng_(seed) {
    for (uint8_t i = 0; i < 6; ++i) keys_.push_back(keyFromSeed(static_cast<uint8_t>(40 + i)));
    for (int i = 0; i < 4; ++i) bookIds_.push_back(keys_[static_cast<size_t>(i % 3)].hex() + "-book-" + std::to_string(i));
  }

  const KeyPair& root() const { return keys_[0]; }

  // The founding grants: the root key makes key 1 an Admin at the earliest time, which grants
  // rights to keys 2 to 4, all before any other transaction.
  std::vector<Transaction> founding() {
    return {remember(signedAt(keys_[0], keys_[1].hex(), "", "au", -10)),
            remember(signedAt(keys_[1], keys_[2].hex(), "", "au", -9)),
            remember(signedAt(keys_[1], keys_[3].hex(), "", "u", -9)),
            remember(signedAt(keys_[1], keys_[4].hex(), "", "u", -8))};
  }

  // A batch of `count` transactions made around `now` (milliseconds); some reach back in time.
  std::vector<Transaction> batch(size_t count, int64_t now) {
    std::vector<Transaction> out;
    for (size_t i = 0; i < count; ++i) out.push_back(next(now));
    // A peer that sends one transaction twice: the copy right after it, or anywhere in the batch.
    if (!out.empty() && pick(3) == 0) {
      size_t from = static_cast<size_t>(pick(static_cast<int>(out.size())));
      size_t at = pick(2) ? from + 1 : static_cast<size_t>(pick(static_cast<int>(out.size()) + 1));
      Transaction copy = out[from];
      out.insert(out.begin() + static_cast<long>(at), std::move(copy));
    }
    return out;
  }

  Transaction next(int64_t now) {
    int kind = pick(100);
    int64_t time = now + pick(4);  // few distinct milliseconds: many ties
    if (pick(10) == 0) time = pick(static_cast<int>(now + 1));  // a late arrival from the past
    const KeyPair& actor = keys_[static_cast<size_t>(pick(static_cast<int>(keys_.size())))];
    if (kind < 22) {
      static const char* LEVELS[] = {"au", "u", ""};
      // Key 1 keeps its rights, so the collection never dies out.
      std::string subject = keys_[static_cast<size_t>(2 + pick(static_cast<int>(keys_.size()) - 2))].hex();
      return remember(signedAt(actor, subject, "", LEVELS[pick(3)], time));
    }
    if (kind < 75) {
      static const char* FIELDS[] = {"title", "author", "publisher", "year", "isbn", "scannable", "location", "colour"};
      static const char* VALUES[] = {"", "a", "bb", "Dune", "Война и мир", "ccc", "dd"};
      return remember(signedAt(actor, bookIds_[static_cast<size_t>(pick(4))], FIELDS[pick(8)], VALUES[pick(7)], time));
    }
    if (kind < 80) {
      static const char* SUBJECTS[] = {"short", ""};
      std::string subject = pick(2) ? std::string(65, 'a') : SUBJECTS[pick(2)];
      return remember(signedAt(actor, subject, "title", "x", time));
    }
    if (kind < 90 && !made_.empty()) {
      // A forgery: the value changed after signing, sometimes keeping its length.
      Transaction forged = made_[static_cast<size_t>(pick(static_cast<int>(made_.size())))];
      forged.value = forged.value.empty() ? "z" : std::string(forged.value.size(), 'z');
      return forged;
    }
    if (!made_.empty()) return made_[static_cast<size_t>(pick(static_cast<int>(made_.size())))];
    return founding().front();
  }

  int pick(int below) { return static_cast<int>(rng_() % static_cast<uint64_t>(below)); }
  std::mt19937_64& rng() { return rng_; }
  const std::vector<Transaction>& made() const { return made_; }

 private:
  Transaction remember(Transaction t) {
    made_.push_back(t);
    return t;
  }

  std::mt19937_64 rng_;
  std::vector<KeyPair> keys_;
  std::vector<std::string> bookIds_;
  std::vector<Transaction> made_;
};

}  // namespace varbo::testing
