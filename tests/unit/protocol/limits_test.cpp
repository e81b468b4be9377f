// Hostile peers: every bound on what the other side can make an exchange read, hold or repeat.

#include <gtest/gtest.h>

#include <atomic>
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

TEST_P(CaptainList, RefusesAndSaysGoodbye) {
  KeyPair root = newKeyPair();
  Computer<> ours(root, true, ProtocolLimits{.maxPendingTransactions = 3});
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
        ListCase{"too_many_to_get", "4\n" + sigs(4), "More than 3 transactions pending."},
        ListCase{"count_above_lines", "2\n" + sigs(1), "End of stream."}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(Limits, OtherSideCacheIsBoundedBetweenFlushes) {
  KeyPair root = newKeyPair();
  auto send = [](std::initializer_list<const char*> subjects) {
    std::string out;
    for (const char* s : subjects) out += "new-transaction\n" + fakeTransaction(s) + "over\n";
    return out;
  };
  {
    Computer<> ours(root, true, ProtocolLimits{.maxPendingTransactions = 2});
    ScriptedPeer peer;
    Status status = runScripted(peer, ours, false,
                                send({"a", "b"}) + "flush-transactions\n" + send({"c", "d"}) +
                                    "flush-transactions\ngoodbye\n");
    EXPECT_TRUE(status) << status.error().text();
    EXPECT_EQ(ours.ledger.size(), 4u);
  }
  {
    Computer<> ours(root, true, ProtocolLimits{.maxPendingTransactions = 2});
    ScriptedPeer peer;
    Status status = runScripted(peer, ours, false, send({"a", "b", "c"}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "More than 2 transactions pending.");
    EXPECT_EQ(peer.readRest(), "goodbye\n");
  }
  {
    size_t oneText = fakeTransaction("a").size();
    Computer<> ours(root, true, ProtocolLimits{.maxPendingBytes = 2 * oneText});
    ScriptedPeer peer;
    Status status = runScripted(peer, ours, false, send({"a", "b", "c"}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "More than " + std::to_string(2 * oneText) + " bytes of transactions pending.");
  }
}

TEST(Limits, CaptainCacheIsBoundedInBytes) {
  KeyPair root = newKeyPair();
  size_t oneText = fakeTransaction("a").size();
  Computer<> ours(root, true, ProtocolLimits{.maxPendingBytes = oneText});
  ScriptedPeer peer;
  Status status = runScripted(peer, ours, true,
                              "x\n2\n" + fakeSignature("a") + "\n" + fakeSignature("b") + "\n" + fakeTransaction("a") +
                                  "over\n" + fakeTransaction("b") + "over\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "More than " + std::to_string(oneText) + " bytes of transactions pending.");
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
