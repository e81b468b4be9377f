// Five computers with random edits and random pairwise exchanges, some cut off mid-exchange, agree
// after one final round.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <random>

#include "protocol_test_support.h"

namespace varbo::testing {
namespace {

int seedCount() {
  const char* env = std::getenv("VARBO_CONVERGENCE_SEEDS");
  return env ? std::atoi(env) : 1000;
}

TEST(Convergence, FiveComputersAgreeAfterAFinalRound) {
  constexpr int COMPUTERS = 5;
  KeyPair root = newKeyPair();
  for (int seed = 0; seed < seedCount(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(static_cast<uint32_t>(seed));
    std::vector<std::unique_ptr<Computer<>>> computers;
    for (int i = 0; i < COMPUTERS; ++i) computers.push_back(std::make_unique<Computer<>>(root));
    for (auto& x : computers) {
      for (auto& y : computers) x->ledger.addUser(y->keys.publicHex());
    }
    std::set<std::string> made;
    for (int step = 0; step < 12; ++step) {
      int who = static_cast<int>(random() % COMPUTERS);
      std::vector<std::string> batch;
      for (int k = static_cast<int>(random() % 4); k >= 0; --k) {
        std::string subject = std::to_string(seed) + "-" + std::to_string(step) + "-" + std::to_string(k);
        batch.push_back(fakeTransaction(subject));
        made.insert(subject);
      }
      computers[who]->ledger.add(batch);
      int c = static_cast<int>(random() % COMPUTERS);
      int n = static_cast<int>((c + 1 + random() % (COMPUTERS - 1)) % COMPUTERS);
      // Half of the exchanges are cut somewhere within their first few kilobytes.
      int64_t budget = random() % 2 ? INT64_MAX : static_cast<int64_t>(random() % 4000);
      exchangeWithCut(*computers[c], *computers[n], budget);
    }
    // Everything flows into the first computer and back out to every other.
    for (int i = 1; i < COMPUTERS; ++i) {
      Outcome o = exchangeWithCut(*computers[i], *computers[0], INT64_MAX);
      ASSERT_TRUE(o.captain) << o.captain.error().text();
      ASSERT_TRUE(o.other) << o.other.error().text();
    }
    for (int i = 1; i < COMPUTERS; ++i) {
      Outcome o = exchangeWithCut(*computers[0], *computers[i], INT64_MAX);
      ASSERT_TRUE(o.captain) << o.captain.error().text();
      ASSERT_TRUE(o.other) << o.other.error().text();
    }
    for (auto& x : computers) {
      EXPECT_EQ(x->ledger.currentTransactionVersion(), computers[0]->ledger.currentTransactionVersion());
      EXPECT_EQ(x->ledger.size(), made.size());
    }
  }
}

}  // namespace
}  // namespace varbo::testing
