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

// Passes a fixed number of written bytes, shared by both ends of one exchange, then cuts the
// stream as a failing connection would.
class CutStream : public ByteStream {
 public:
  CutStream(MemoryPipeEnd& inner, std::atomic<int64_t>& budget) : inner_(inner), budget_(budget) {}
  Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) override {
    return inner_.read(into, idleLimit);
  }
  Status write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) override {
    if (budget_.fetch_sub(static_cast<int64_t>(bytes.size())) < static_cast<int64_t>(bytes.size())) {
      inner_.close();
      return fail("Cut.");
    }
    return inner_.write(bytes, idleLimit);
  }
  void close() override { inner_.close(); }

 private:
  MemoryPipeEnd& inner_;
  std::atomic<int64_t>& budget_;
};

struct Outcome {
  Status captain;
  Status other;
};

Outcome exchange(Computer<>& c, Computer<>& n, int64_t budget) {
  // Small buffers keep a thousand seeds quick; they still hold a full window of requests.
  auto [a, b] = makeMemoryPipe(16 * 1024);
  std::atomic<int64_t> left{budget};
  CutStream cutA(*a, left), cutB(*b, left);
  auto other = std::async(std::launch::async, [&] {
    BufferedStream s(cutB, TEST_IDLE_LIMIT);
    Status status = n.protocol->runProtocolV1(s, false);
    cutB.close();
    return status;
  });
  BufferedStream s(cutA, TEST_IDLE_LIMIT);
  Outcome out{c.protocol->runProtocolV1(s, true), {}};
  cutA.close();
  out.other = other.get();
  return out;
}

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
      exchange(*computers[c], *computers[n], budget);
    }
    // Everything flows into the first computer and back out to every other.
    for (int i = 1; i < COMPUTERS; ++i) {
      Outcome o = exchange(*computers[i], *computers[0], INT64_MAX);
      ASSERT_TRUE(o.captain) << o.captain.error().text();
      ASSERT_TRUE(o.other) << o.other.error().text();
    }
    for (int i = 1; i < COMPUTERS; ++i) {
      Outcome o = exchange(*computers[0], *computers[i], INT64_MAX);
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
