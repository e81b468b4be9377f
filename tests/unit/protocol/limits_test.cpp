// Hostile peers: every bound on what the other side can make an exchange read, hold or repeat.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "protocol_test_support.h"

namespace varbo::testing {
namespace {

using namespace std::chrono_literals;

Status runScripted(ScriptedPeer& peer, Computer<>& ours, bool captain, const std::string& script,
                   std::chrono::milliseconds idle = TEST_IDLE_LIMIT) {
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, captain, "peer"); }, idle);
  peer.send(script);
  peer.theirs->shutdownWrite();
  return peer.result();
}

TEST(Limits, EndlessLineEndsAtTheLineLimitWithBoundedMemory) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, false, "peer"); });
  // A gibibyte without a line feed, written until the other end stops taking it.
  std::atomic<uint64_t> written{0};
  std::thread hostile([&] {
    std::string chunk(64 * 1024, 'a');
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    for (uint64_t total = 0; total < (uint64_t{1} << 30); total += chunk.size()) {
      if (!peer.theirs->write(bytes, TEST_IDLE_LIMIT)) return;
      written += chunk.size();
    }
  });
  Status status = peer.result();  // closes our end, which stops the writer
  hostile.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Line longer than 65536 bytes.");
  EXPECT_LE(peer.ours->bytesRead(), MAX_PROTOCOL_LINE + STREAM_BUFFER_SIZE);
  EXPECT_LT(written.load(), uint64_t{1} << 30);
}

TEST(Limits, LineLimitCountsTheLineFeed) {
  KeyPair root = newKeyPair();
  for (size_t length : {MAX_PROTOCOL_LINE - 1, MAX_PROTOCOL_LINE}) {
    Computer<> ours(root);
    ScriptedPeer peer;
    Status status = runScripted(peer, ours, false, std::string(length, 'a') + "\n");
    ASSERT_FALSE(status);
    if (length + 1 <= MAX_PROTOCOL_LINE) {
      EXPECT_EQ(status.error().text(), "Unknown action '" + std::string(length, 'a') + "'.");
    } else {
      EXPECT_EQ(status.error().text(), "Line longer than 65536 bytes.");
    }
  }
}

TEST(Limits, TransactionTextEndsAfterItsLineLimit) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ScriptedPeer peer;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "D x\n";
  Status status = runScripted(peer, ours, false, "new-transaction\n" + lines + "over\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Transaction text longer than 8 lines.");
  EXPECT_EQ(peer.readRest(), "goodbye\n");
}

// The captain's list reading: the count and each signature line.
struct ListCase {
  const char* name;
  std::string list;
  std::string error;
};

class CaptainList : public ::testing::TestWithParam<ListCase> {};

std::string budgetError(size_t budget) {
  return "Pending transactions would take more than the " + std::to_string(budget) +
         " bytes an exchange may hold; refusing the exchange.";
}

TEST_P(CaptainList, RefusesAndSaysGoodbye) {
  KeyPair root = newKeyPair();
  Computer<> ours(root, true, ProtocolLimits{.memoryBudget = 3 * PENDING_SIGNATURE_COST});
  ours.ledger.add({fakeTransaction("held")});
  ScriptedPeer peer;
  Status status = runScripted(peer, ours, true, "x\n" + GetParam().list);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), GetParam().error);
  EXPECT_EQ(peer.readRest(), "latest-version\ntransaction-list\ngoodbye\n");
}

std::string sigs(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fakeSignature("s" + std::to_string(i)) + "\n";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptainList,
    ::testing::Values(
        ListCase{"minus_one", "-1\n", "Bad transaction count '-1'."},
        ListCase{"plus_sign", "+1\n", "Bad transaction count '+1'."},
        ListCase{"empty", "\n", "Bad transaction count ''."},
        ListCase{"words", "three\n", "Bad transaction count 'three'."},
        ListCase{"trailing_blank", "1 \n", "Bad transaction count '1 '."},
        ListCase{"beyond_64_bits", "18446744073709551616\n", "Bad transaction count '18446744073709551616'."},
        ListCase{"ten_to_the_eighteen", "1000000000000000000\n",
                 "Transaction count 1000000000000000000 is above the limit of 10000000."},
        ListCase{"junk_signature", "1\n" + std::string(128, 'z') + "\n", "Bad signature in the transaction list."},
        ListCase{"short_signature", "1\n" + std::string(127, 'a') + "\n", "Bad signature in the transaction list."},
        ListCase{"long_signature", "1\n" + std::string(129, 'a') + "\n", "Bad signature in the transaction list."},
        ListCase{"signature_with_blank", "1\n" + std::string(127, 'a') + " \n",
                 "Bad signature in the transaction list."},
        ListCase{"count_above_lines", "2\n" + sigs(1), "End of stream."}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

size_t costOf(const char* subject) {
  auto parsed = parseCanonicalRepresentation(fakeTransaction(subject));
  EXPECT_TRUE(parsed);
  return parsed ? pendingTransactionCost(parsed->t) : 0;
}

std::string pushed(std::initializer_list<const char*> subjects) {
  std::string out;
  for (const char* s : subjects) out += "new-transaction\n" + fakeTransaction(s) + "over\n";
  return out;
}

// Transactions pushed beyond the budget before a flush are evaluated in batches as they come, so the
// budget bounds what is held, not what a transfer may move; one that alone exceeds it is refused.
TEST(Limits, OtherSideEvaluatesInBatchesBeyondTheBudget) {
  KeyPair root = newKeyPair();
  const size_t two = costOf("a") + costOf("b");
  struct Case {
    std::string script;
    size_t evaluated;
  };
  for (const auto& [script, evaluated] :
       {Case{pushed({"a", "b"}) + "flush-transactions\n" + pushed({"c", "d"}) + "flush-transactions\ngoodbye\n", 4},
        Case{pushed({"a", "b", "c", "d", "e"}) + "flush-transactions\ngoodbye\n", 5}}) {
    Computer<> ours(root, true, ProtocolLimits{.memoryBudget = two});
    ScriptedPeer peer;
    Status status = runScripted(peer, ours, false, script);
    EXPECT_TRUE(status) << status.error().text();
    EXPECT_EQ(ours.ledger.size(), evaluated);
  }
  Computer<> ours(root, true, ProtocolLimits{.memoryBudget = costOf("a") - 1});
  ScriptedPeer peer;
  Status status = runScripted(peer, ours, false, pushed({"a"}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), budgetError(costOf("a") - 1));
  EXPECT_EQ(peer.readRest(), "goodbye\n");
  EXPECT_EQ(ours.ledger.size(), 0u);
}

// The captain's budget holds the signatures it is to fetch and the transactions fetched, together;
// fetched transactions beyond it are evaluated in batches, and only a list of signatures beyond it,
// or a transaction that alone does not fit beside them, is refused. Once the list is read, what
// only served to read it is given back.
TEST(Limits, CaptainFetchesBeyondTheBudgetInBatches) {
  KeyPair root = newKeyPair();
  const std::string script = "x\n2\n" + fakeSignature("a") + "\n" + fakeSignature("b") + "\n" +
                             fakeTransaction("a") + "over\n" + fakeTransaction("b") + "over\nx\n";
  const size_t signatures = 2 * (PENDING_SIGNATURE_COST - LISTED_SIGNATURE_COST);
  ASSERT_GT(signatures + std::max(costOf("a"), costOf("b")), 2 * PENDING_SIGNATURE_COST);
  const size_t one = std::max(costOf("a"), costOf("b"));
  for (size_t budget : {signatures + costOf("a") + costOf("b"), signatures + one}) {
    Computer<> ours(root, true, ProtocolLimits{.memoryBudget = budget});
    ScriptedPeer peer;
    (void)runScripted(peer, ours, true, script);
    EXPECT_EQ(ours.ledger.size(), 2u) << budget;
  }
  Computer<> ours(root, true, ProtocolLimits{.memoryBudget = signatures + one - 1});
  ScriptedPeer peer;
  Status status = runScripted(peer, ours, true, script);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), budgetError(signatures + one - 1));
  EXPECT_LE(ours.ledger.size(), 1u);
}

// A list longer than half the budget holds is fetched in parts, one per cycle, in the order listed;
// one fetched in an earlier part is not fetched again, and one listed twice is fetched once.
TEST(Limits, ListBeyondTheBudgetIsFetchedInPartsOverCycles) {
  KeyPair root = newKeyPair();
  // Half the budget holds `room` signatures to fetch; the other half, a fetched transaction.
  const size_t budget = 2 * costOf("name-0");
  const size_t room = budget / 2 / PENDING_SIGNATURE_COST;
  ASSERT_GE(room, 2u);
  Computer<> ours(root, true, ProtocolLimits{.memoryBudget = budget});
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  std::vector<std::string> names;
  for (size_t i = 0; i <= 2 * room; ++i) names.push_back("name-" + std::to_string(i));
  // The last one twice: it comes in the last part, once.
  std::string list = std::to_string(names.size() + 1) + "\n";
  for (const std::string& name : names) list += fakeSignature(name) + "\n";
  list += fakeSignature(names.back()) + "\n";
  for (size_t first = 0; first < names.size(); first += room) {
    EXPECT_EQ(peer.readLine(), "latest-version");
    peer.send("x\n");
    EXPECT_EQ(peer.readLine(), "transaction-list");
    peer.send(list);
    EXPECT_EQ(peer.readLine(), "flush-transactions");
    std::string answers;
    for (size_t i = first; i < std::min(names.size(), first + room); ++i) {
      EXPECT_EQ(peer.readLine(), "get-transaction " + fakeSignature(names[i]));
      answers += fakeTransaction(names[i]) + "over\n";
    }
    peer.send(answers);
  }
  EXPECT_EQ(peer.readLine(), "latest-version");
  peer.send(ours.ledger.currentTransactionVersion() + "\n");
  EXPECT_EQ(peer.readLine(), "goodbye");
  Status status = peer.result();
  EXPECT_TRUE(status) << status.error().text();
  EXPECT_EQ(ours.ledger.size(), names.size());
  EXPECT_EQ(ours.logLinesWith("names more than one cycle holds; the rest comes next cycle").size(), 2u);
  // A budget that holds not even one signature to fetch still refuses the list.
  Computer<> tiny(root, true, ProtocolLimits{.memoryBudget = PENDING_SIGNATURE_COST});
  ScriptedPeer refused;
  Status small = runScripted(refused, tiny, true, "x\n1\n" + fakeSignature("a") + "\n");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), budgetError(PENDING_SIGNATURE_COST));
  EXPECT_EQ(refused.readRest(), "latest-version\ntransaction-list\ngoodbye\n");
}

// A list far beyond the budget is read to its end, but what it makes us hold stays within the
// budget: only the first signatures it names, each once, are fetched in this cycle.
TEST(Limits, HugeListHoldsNoMoreThanTheBudget) {
  KeyPair root = newKeyPair();
  constexpr size_t BUDGET = size_t{1} << 20;
  constexpr size_t LISTED = 100'000;
  Computer<> ours(root, true, ProtocolLimits{.memoryBudget = BUDGET});
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  auto nth = [](size_t i) {
    char hex[129];
    std::snprintf(hex, sizeof hex, "%0128zx", i);
    return std::string(hex);
  };
  std::thread hostile([&] {
    std::string chunk = "x\n" + std::to_string(2 * LISTED) + "\n";
    for (size_t i = 0; i < LISTED; ++i) {
      // Each twice in a row: the repeat must not count again.
      chunk.append(nth(i)).append("\n").append(nth(i)).append("\n");
      if (chunk.size() > 60'000 || i + 1 == LISTED) {
        if (!peer.theirs->write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()),
                                TEST_IDLE_LIMIT)) {
          return;
        }
        chunk.clear();
      }
    }
  });
  EXPECT_EQ(peer.readLine(), "latest-version");
  EXPECT_EQ(peer.readLine(), "transaction-list");
  EXPECT_EQ(peer.readLine(), "flush-transactions");
  // The first window of requests: the first signatures listed, in order, each once. The first wrong
  // line ends the check, since every later read would wait out the idle limit.
  for (size_t i = 0; i < GET_WINDOW; ++i) {
    std::string line = peer.readLine();
    EXPECT_EQ(line, "get-transaction " + nth(i)) << i;
    if (line != "get-transaction " + nth(i)) break;
  }
  hostile.join();
  EXPECT_GE(peer.ours->bytesRead(), 2 * LISTED * 129);
  peer.theirs->close();
  EXPECT_FALSE(peer.result());
  const size_t room = BUDGET / 2 / PENDING_SIGNATURE_COST;
  ASSERT_LT(room, LISTED);
  EXPECT_EQ(ours.logLinesWith("and receive " + std::to_string(room) + " transactions").size(), 1u);
}

TEST(Limits, SilentPeerEndsAtTheIdleLimit) {
  KeyPair root = newKeyPair();
  for (bool captain : {true, false}) {
    Computer<> ours(root);
    ScriptedPeer peer;
    // The peer never writes and never closes: only the idle limit ends the wait.
    peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, captain, "peer"); }, 50ms);
    Status status = peer.result();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), idleError(50ms).text());
    EXPECT_EQ(status.error().text(), "No data moved on the stream for 50ms.");
  }
}

// Sends `text` one byte at a time, `every` apart, until it is all out or the other end is closed.
std::thread trickle(ScriptedPeer& peer, std::string text, std::chrono::milliseconds every) {
  return std::thread([&peer, text = std::move(text), every] {
    for (char c : text) {
      std::this_thread::sleep_for(every);
      if (!peer.theirs->write(std::span(reinterpret_cast<const uint8_t*>(&c), 1), TEST_IDLE_LIMIT)) return;
    }
    peer.theirs->shutdownWrite();
  });
}

// Bytes that trickle in keep no exchange alive: before authentication its overall limit ends it, and
// afterwards each line must be whole within the idle limit.
TEST(Limits, TrickleOfBytesEndsTheExchange) {
  KeyPair root = newKeyPair();
  {
    Computer<> ours(root, true, ProtocolLimits{.authenticationTimeLimit = 300ms});
    ScriptedPeer peer;
    peer.start([&](BufferedStream& s) { return ours.protocol->runProtocolV1(s, false); });
    // About four seconds of introduction, each byte well within the idle limit of the last.
    auto sender = trickle(peer, "/varbo/1\nroot-key " + root.publicHex() + "\npublic-key 00\nchallenge x\n", 25ms);
    Status status = peer.result();
    sender.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Authentication did not finish within 300ms.");
  }
  {
    Computer<> ours(root);
    ScriptedPeer peer;
    peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, false, "peer"); }, 300ms);
    auto sender = trickle(peer, "latest-version\nlatest-version\nlatest-version\nlatest-version\n", 40ms);
    Status status = peer.result();
    sender.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), lineTimeError(300ms).text());
    EXPECT_EQ(status.error().text(), "No whole line arrived within 300ms.");
  }
}

TEST(Limits, PeerThatNeverReadsEndsAtTheIdleLimit) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  // More signatures than the pipe holds, so the answer to the list request cannot be written whole.
  std::vector<std::string> held;
  for (size_t i = 0; i * 129 < 2 * MEMORY_PIPE_CAPACITY; ++i) held.push_back(fakeTransaction("t" + std::to_string(i)));
  ours.ledger.add(held);
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, false, "peer"); }, 50ms);
  peer.send("transaction-list\n");
  Status status = peer.result();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), idleError(50ms).text());
}

TEST(Limits, CaptainStopsAfterCyclesWithoutProgress) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  // Each cycle the peer offers a transaction that the ledger drops, so nothing ever changes.
  std::string invalid = fakeTransaction("invalid");
  std::string signature = fakeSignature("invalid");
  int versionRequests = 0;
  for (;;) {
    std::string line = peer.readLine();
    if (peer.failed()) break;
    if (line == "latest-version") {
      ++versionRequests;
      peer.send("x\n");
    } else if (line == "transaction-list") {
      peer.send("1\n" + signature + "\n");
    } else if (line == "get-transaction " + signature) {
      peer.send(invalid + "over\n");
    } else if (line == "goodbye") {
      break;
    }
  }
  Status status = peer.result();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "No progress in 3 cycles in a row.");
  // The first cycle and three repeats, the last of which stops at the version answer.
  EXPECT_EQ(versionRequests, 4);
  EXPECT_EQ(ours.ledger.evaluations().size(), 3u);
}

TEST(Limits, ProgressResetsTheCount) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  // Every cycle brings one new valid transaction, so the exchange goes on past the bound.
  int cycle = 0;
  std::string offered;
  for (;;) {
    std::string line = peer.readLine();
    if (peer.failed() || line == "goodbye") break;
    if (line == "latest-version") {
      ++cycle;
      peer.send(cycle <= 6 ? "x\n" : ours.ledger.currentTransactionVersion() + "\n");
    } else if (line == "transaction-list") {
      offered = "c" + std::to_string(cycle);
      peer.send("1\n" + fakeSignature(offered) + "\n");
    } else if (line.starts_with("get-transaction ")) {
      peer.send(fakeTransaction(offered) + "over\n");
    }
  }
  EXPECT_TRUE(peer.result());
  EXPECT_EQ(ours.ledger.size(), 6u);
}

}  // namespace
}  // namespace varbo::testing
