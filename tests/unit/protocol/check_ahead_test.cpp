// Checking a transfer's signatures while it arrives: whatever the checking threads managed, the
// transactions come back complete and in order, and every outcome given is the true one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "protocol/check_ahead.h"
#include "protocol_test_support.h"

namespace varbo::testing {
namespace {

using namespace std::chrono_literals;

// `n` signed transactions, every seventh forged after signing.
std::vector<Transaction> transfer(size_t n) {
  KeyPair key = newKeyPair();
  std::vector<Transaction> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(signedTransaction("book-" + std::to_string(i), "title", "T", key.publicKey,
                                    1000 + static_cast<int64_t>(i), key.privateKey));
    if (i % 7 == 3) out.back().value = "changed after signing";
  }
  return out;
}

struct Taken {
  std::vector<Transaction> batch;
  std::vector<SignatureCheck> checks;
  size_t known = 0;
};

// Hands `all` over, gives the threads `wait`, and takes everything.
Taken handOver(const std::vector<Transaction>& all, size_t maxHeld, std::chrono::milliseconds wait,
               bool lowestPriority = true) {
  CheckAhead ahead(maxHeld, lowestPriority);
  for (const Transaction& t : all) ahead.add(t);
  EXPECT_EQ(ahead.size(), all.size());
  std::this_thread::sleep_for(wait);
  Taken taken;
  ahead.take(taken.batch, taken.checks);
  EXPECT_EQ(ahead.size(), 0u);
  for (SignatureCheck c : taken.checks) taken.known += c != SignatureCheck::Unchecked;
  return taken;
}

void expectCompleteAndTrue(const Taken& taken, const std::vector<Transaction>& all) {
  ASSERT_EQ(taken.batch, all);
  ASSERT_EQ(taken.checks.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (taken.checks[i] == SignatureCheck::Unchecked) continue;
    EXPECT_EQ(taken.checks[i] == SignatureCheck::Verifies, verifySignature(all[i])) << i;
  }
}

TEST(CheckAhead, OutcomesAreTrueAndTheTransferComesBackWholeInOrder) {
  const std::vector<Transaction> all = transfer(5 * CheckAhead::GROUP + 9);
  // At the lowest priority the threads may check nothing on a busy machine; at normal priority they
  // get their share, given long enough (longer at each try).
  expectCompleteAndTrue(handOver(all, all.size(), 100ms), all);
  Taken taken;
  for (auto wait = 100ms; taken.known == 0 && wait < 100s; wait *= 2) {
    taken = handOver(all, all.size(), wait, false);
    expectCompleteAndTrue(taken, all);
  }
  EXPECT_GT(taken.known, 0u);
  // The last partial group is never handed to a thread.
  EXPECT_LE(taken.known, 5 * CheckAhead::GROUP);

  // Taken at once, while the threads may be in the middle of a group.
  expectCompleteAndTrue(handOver(all, all.size(), 0ms), all);
  // Beyond what it was made to hold, the rest comes back unchecked, still in order.
  Taken beyond = handOver(all, CheckAhead::GROUP, 50ms);
  expectCompleteAndTrue(beyond, all);
  for (size_t i = 2 * CheckAhead::GROUP; i < all.size(); ++i) EXPECT_EQ(beyond.checks[i], SignatureCheck::Unchecked);
}

TEST(CheckAhead, TakesAgainAfterATakeAndEndsWithoutOne) {
  const std::vector<Transaction> all = transfer(3 * CheckAhead::GROUP);
  CheckAhead ahead(all.size());
  std::vector<Transaction> batch;
  std::vector<SignatureCheck> checks;
  for (size_t round = 0; round < 3; ++round) {
    for (const Transaction& t : all) ahead.add(t);
    ahead.take(batch, checks);
  }
  ASSERT_EQ(batch.size(), 3 * all.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i], all[i % all.size()]);
    if (checks[i] != SignatureCheck::Unchecked) {
      EXPECT_EQ(checks[i] == SignatureCheck::Verifies, verifySignature(batch[i]));
    }
  }
  // Left with groups its threads may be checking: the destructor must not wait for them or crash.
  for (const Transaction& t : all) ahead.add(t);
}

size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every exchange checks its own transfer, and a stopped round's threads end only when they get CPU
// time: however many transfers arrive at once, the process holds a bounded number of checkers.
TEST(CheckAhead, ManyTransfersAtOnceShareABoundedNumberOfThreads) {
  const std::vector<Transaction> all = transfer(2 * CheckAhead::GROUP);
  // A sanitizer's runtime starts a thread of its own at the process's first thread: counted before.
  std::thread([] {}).join();
  const size_t before = processThreads();
  std::vector<std::unique_ptr<CheckAhead>> transfers;
  for (int i = 0; i < 20; ++i) {
    transfers.push_back(std::make_unique<CheckAhead>(all.size(), false));
    for (const Transaction& t : all) transfers.back()->add(t);
  }
  EXPECT_LE(CheckAhead::liveThreads(), CheckAhead::threadBound());
  const size_t during = processThreads();
  EXPECT_LE(during, before + CheckAhead::threadBound());
  for (auto& ahead : transfers) {
    Taken taken;
    ahead->take(taken.batch, taken.checks);
    expectCompleteAndTrue(taken, all);
  }
}

}  // namespace
}  // namespace varbo::testing
