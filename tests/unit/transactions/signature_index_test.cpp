// The signature index against a plain map over random growth, drops and repeated signatures, with
// enough operations to make it grow and rebuild around dropped slots many times.

#include "transactions/signature_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace varbo {
namespace {

// The first position of each signature, as the ledger's index must name it.
std::map<Signature, uint32_t> firstPositions(const std::vector<Transaction>& entries) {
  std::map<Signature, uint32_t> out;
  for (uint32_t i = 0; i < entries.size(); ++i) out.try_emplace(entries[i].signature, i);
  return out;
}

class SignatureIndexRandom : public ::testing::TestWithParam<int> {};

TEST_P(SignatureIndexRandom, NamesEachSignaturesFirstPositionAndNothingDropped) {
  std::mt19937_64 rng(static_cast<uint64_t>(GetParam()));
  std::vector<Transaction> entries;
  std::vector<Signature> gone;
  SignatureIndex index;
  auto fresh = [&] {
    Transaction t;
    for (uint8_t& b : t.signature) b = static_cast<uint8_t>(rng());
    // A few share their first eight bytes, so that probes meet other keys in their home slot.
    if (!entries.empty() && rng() % 8 == 0) std::copy_n(entries[rng() % entries.size()].signature.begin(), 8, t.signature.begin());
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    if (rng() % 4 == 0 && !entries.empty()) {
      // A merge: everything from a position on is replaced, partly by entries it held before.
      uint32_t first = static_cast<uint32_t>(rng() % entries.size());
      std::vector<Transaction> tail(entries.begin() + first, entries.end());
      entries.resize(first);
      index.dropFrom(first, entries);
      std::shuffle(tail.begin(), tail.end(), rng);
      for (size_t i = 0; i < tail.size(); ++i) {
        if (rng() % 3 == 0) {
          gone.push_back(tail[i].signature);
        } else {
          entries.push_back(tail[i]);
        }
      }
      for (int n = static_cast<int>(rng() % 50); n > 0; --n) entries.push_back(fresh());
      for (uint32_t i = first; i < entries.size(); ++i) index.insert(i, entries);
    } else {
      for (int n = static_cast<int>(rng() % 200); n > 0; --n) {
        // Now and then a signature the ledger holds already: the earlier position must stay named.
        entries.push_back(rng() % 10 == 0 && !entries.empty() ? entries[rng() % entries.size()] : fresh());
        index.insert(static_cast<uint32_t>(entries.size() - 1), entries);
      }
    }
    auto expected = firstPositions(entries);
    ASSERT_EQ(index.size(), expected.size()) << "round " << round;
    for (const auto& [signature, at] : expected) ASSERT_EQ(index.find(signature, entries), at) << "round " << round;
    for (const Signature& s : gone) {
      if (!expected.contains(s)) {
        ASSERT_FALSE(index.find(s, entries)) << "round " << round;
      }
    }
  }
  EXPECT_GT(entries.size(), 1000u);
  index.dropFrom(0, entries);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.find(entries[0].signature, entries));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SignatureIndexRandom, ::testing::Range(1, 5));

}  // namespace
}  // namespace varbo
