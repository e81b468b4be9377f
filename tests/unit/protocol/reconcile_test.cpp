// Reconciliation between two computers, and against a scripted peer for the cases two honest
// computers never produce.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "protocol_test_support.h"

namespace varbo::testing {
namespace {

constexpr size_t AUTH_LINES = 5;

// Two computers of one collection that know each other as users.
struct Pair {
  KeyPair root = newKeyPair();
  Computer<> c{root};
  Computer<> n{root};
  Pair() {
    c.ledger.addUser(n.keys.publicHex());
    n.ledger.addUser(c.keys.publicHex());
  }
};

std::vector<std::string> texts(std::initializer_list<const char*> subjects) {
  std::vector<std::string> out;
  for (const char* s : subjects) out.push_back(fakeTransaction(s));
  return out;
}

TEST(Reconciliation, WorkedExchangeMessageByMessage) {
  Pair p;
  p.c.ledger.add(texts({"s1", "s2", "s3"}));
  p.n.ledger.add(texts({"s1", "s2", "s4"}));
  std::string versionN = p.n.ledger.currentTransactionVersion();
  ASSERT_NE(versionN, p.c.ledger.currentTransactionVersion());

  ExchangeResult r = runExchange(p.c, p.n);
  ASSERT_TRUE(r.captain) << r.captain.error().text();
  ASSERT_TRUE(r.other) << r.other.error().text();
  std::string finalVersion = p.c.ledger.currentTransactionVersion();
  EXPECT_EQ(finalVersion, p.n.ledger.currentTransactionVersion());
  EXPECT_EQ(p.c.ledger.size(), 4u);

  EXPECT_EQ(afterLines(r.captainWrote, AUTH_LINES),
            "latest-version\n"                                                  // 1
            "transaction-list\n"                                                // 3
            "new-transaction\n" + fakeTransaction("s3") + "over\n" +            // 8
            "flush-transactions\n"                                              // 9
            "get-transaction " + fakeSignature("s4") + "\n" +                   // 10
            "latest-version\n"                                                  // 12
            "goodbye\n");                                                       // 14
  std::string listed;
  for (const std::string& s : std::set<std::string>{fakeSignature("s1"), fakeSignature("s2"), fakeSignature("s4")}) {
    listed += s + "\n";  // this ledger's order is signature order
  }
  EXPECT_EQ(afterLines(r.otherWrote, AUTH_LINES),
            versionN + "\n" +                      // 2
            "3\n" + listed +                       // 4-7
            fakeTransaction("s4") + "over\n" +     // 11
            finalVersion + "\n" +                  // 13
            "goodbye\n");                          // 15
  EXPECT_EQ(p.c.logLinesWith("With " + p.n.keys.publicHex() + " I need to send 1 and receive 1 transactions").size(),
            1u);
  ASSERT_EQ(p.n.ledger.evaluations().size(), 2u);  // its own start, then the flush
  EXPECT_EQ(p.n.ledger.evaluations().back(), texts({"s3"}));
  EXPECT_EQ(p.c.ledger.evaluations().back(), texts({"s4"}));
}

struct SyncCase {
  const char* name;
  std::vector<std::string> captain;
  std::vector<std::string> other;
  std::string captainAfterAuth;  // exact, when not empty; {V} is the final version
  size_t sent;
  size_t requested;
};

class SyncTable : public ::testing::TestWithParam<SyncCase> {};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(SyncTable, EndsWithEqualVersions) {
  const SyncCase& tc = GetParam();
  Pair p;
  p.c.ledger.add(tc.captain);
  p.n.ledger.add(tc.other);
  ExchangeResult r = runExchange(p.c, p.n);
  ASSERT_TRUE(r.captain) << r.captain.error().text();
  ASSERT_TRUE(r.other) << r.other.error().text();
  EXPECT_EQ(p.c.ledger.currentTransactionVersion(), p.n.ledger.currentTransactionVersion());
  std::set<std::string> all(tc.captain.begin(), tc.captain.end());
  all.insert(tc.other.begin(), tc.other.end());
  EXPECT_EQ(p.c.ledger.size(), all.size());
  std::string captainSaid = afterLines(r.captainWrote, AUTH_LINES);
  if (!tc.captainAfterAuth.empty()) {
    EXPECT_EQ(captainSaid, tc.captainAfterAuth);
  }
  EXPECT_EQ(count(captainSaid, "new-transaction\n"), tc.sent);
  EXPECT_EQ(count(captainSaid, "get-transaction "), tc.requested);
  EXPECT_TRUE(captainSaid.ends_with("latest-version\ngoodbye\n"));
  EXPECT_TRUE(r.otherWrote.ends_with("goodbye\n"));
}

std::vector<std::string> many(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fakeTransaction(prefix + std::to_string(i)));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncTable,
    ::testing::Values(
        SyncCase{"both_empty", {}, {}, "latest-version\ngoodbye\n", 0, 0},
        SyncCase{"equal_ledgers", texts({"a", "b"}), texts({"b", "a"}), "latest-version\ngoodbye\n", 0, 0},
        SyncCase{"other_empty_gets_everything", texts({"a", "b", "c"}), {}, "", 3, 0},
        SyncCase{"captain_empty_requests_everything", {}, texts({"a", "b", "c"}), "", 0, 3},
        SyncCase{"diverged_both_ways", many("c", 40), many("n", 70), "", 40, 70},
        // More requests than the window, so the captain writes ahead and reads behind.
        SyncCase{"many_requests", {}, many("x", 500), "", 0, 500}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

TEST(Reconciliation, CaptainEmptySendsFlushThenRequestsAll) {
  Pair p;
  p.n.ledger.add(texts({"a"}));
  ExchangeResult r = runExchange(p.c, p.n);
  ASSERT_TRUE(r.captain) << r.captain.error().text();
  EXPECT_EQ(afterLines(r.captainWrote, AUTH_LINES), "latest-version\ntransaction-list\nflush-transactions\n"
                                                    "get-transaction " + fakeSignature("a") + "\nlatest-version\n"
                                                    "goodbye\n");
  EXPECT_EQ(r.otherWrote.substr(r.otherWrote.find("\n1\n")), "\n1\n" + fakeSignature("a") + "\n" + fakeTransaction("a") +
                                                              "over\n" + p.c.ledger.currentTransactionVersion() +
                                                              "\ngoodbye\n");
}

TEST(Reconciliation, OtherSideEmptyAnswersZeroAndReceivesAll) {
  Pair p;
  p.c.ledger.add(texts({"a"}));
  ExchangeResult r = runExchange(p.c, p.n);
  ASSERT_TRUE(r.other) << r.other.error().text();
  EXPECT_EQ(afterLines(r.otherWrote, AUTH_LINES),
            "none\n0\n" + p.n.ledger.currentTransactionVersion() + "\ngoodbye\n");
  EXPECT_EQ(p.n.ledger.evaluations(), (std::vector<std::vector<std::string>>{texts({"a"})}));
}

// The test as the other side of a captain that holds "held".
struct ScriptedOther {
  KeyPair root = newKeyPair();
  Computer<> ours;
  ScriptedPeer peer;
  explicit ScriptedOther(std::vector<std::string> held, ProtocolLimits limits = {}) : ours(root, true, limits) {
    ours.ledger.add(held);
    peer.start([this](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  }
};

// Requests follow the order of the list (the other side's ledger order, so a whole ledger arrives
// in order), each signature once.
TEST(Reconciliation, SignatureListedTwiceIsRequestedOnceInTheOrderListed) {
  ScriptedOther s(texts({"held"}));
  EXPECT_EQ(s.peer.readLine(), "latest-version");
  s.peer.send("x\n");
  EXPECT_EQ(s.peer.readLine(), "transaction-list");
  // A lacked signature twice enters toGet once; a held one twice leaves toSend, then is requested.
  const std::vector<std::string> order{"new", "held", "e", "d", "c", "b", "a"};
  std::string list = "9\n" + fakeSignature("new") + "\n" + fakeSignature("new") + "\n" + fakeSignature("held") + "\n" +
                     fakeSignature("held") + "\n";
  for (size_t i = 2; i < order.size(); ++i) list += fakeSignature(order[i]) + "\n";
  s.peer.send(list);
  EXPECT_EQ(s.peer.readLine(), "flush-transactions");
  std::string answers;
  for (const std::string& name : order) {
    EXPECT_EQ(s.peer.readLine(), "get-transaction " + fakeSignature(name));
    answers += fakeTransaction(name) + "over\n";
  }
  s.peer.send(answers);
  EXPECT_EQ(s.peer.readLine(), "latest-version");
  s.peer.send(s.ours.ledger.currentTransactionVersion() + "\n");
  EXPECT_EQ(s.peer.readLine(), "goodbye");
  EXPECT_TRUE(s.peer.result());
  EXPECT_EQ(s.ours.ledger.size(), order.size());
}

TEST(Reconciliation, CaptainFailures) {
  struct Case {
    const char* name;
    std::string listAnswer;  // after "x\n" for the version
    std::string then;        // what the peer sends after the flush
    std::string error;
    bool goodbye;
  };
  std::string held = fakeSignature("held");
  std::string other = fakeSignature("other");
  for (const Case& tc : {
           // Asked twice: the first time the list may have been newer than the version.
           Case{"unresolvable", "1\n" + held + "\nx\n1\n" + held + "\n", "",
                "Unresolvable differences, equal transactions, different version hash.", true},
           Case{"answer_does_not_parse", "2\n" + held + "\n" + other + "\n", "D a\nT 1\nover\n",
                "No signature in buffer.", false},
           Case{"answer_cut_short", "2\n" + held + "\n" + other + "\n", "D a\n", "End of stream.", true},
       }) {
    SCOPED_TRACE(tc.name);
    ScriptedOther s(texts({"held"}));
    s.peer.send("x\n" + tc.listAnswer + tc.then);
    s.peer.theirs->shutdownWrite();
    Status status = s.peer.result();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), tc.error);
    EXPECT_EQ(s.peer.readRest().ends_with("goodbye\n"), tc.goodbye);
  }
}

// A ledger in which the evaluation of `late` (another exchange's) ends right before the captain reads
// its list, after it has compared its version.
class ChangedBeforeItsList : public MemoryLedger {
 public:
  std::vector<std::string> allTransactionSignatures() override {
    if (!late.empty()) add({std::exchange(late, {})});
    return MemoryLedger::allTransactionSignatures();
  }
  std::string late;
};

TEST(Reconciliation, ListNewerThanTheVersionComparedIsNotUnresolvable) {
  KeyPair root = newKeyPair();
  Computer<ChangedBeforeItsList> ours(root);
  ours.ledger.add(texts({"held"}));
  ours.ledger.late = fakeTransaction("late");
  MemoryLedger both;
  both.add(texts({"held", "late"}));
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  EXPECT_EQ(peer.readLine(), "latest-version");
  peer.send(both.currentTransactionVersion() + "\n");
  EXPECT_EQ(peer.readLine(), "transaction-list");
  std::string list = "2\n";
  for (const std::string& signature : both.allTransactionSignatures()) list += signature + "\n";
  peer.send(list);
  // Both hold the same now: asked again, the versions agree.
  EXPECT_EQ(peer.readLine(), "latest-version");
  peer.send(both.currentTransactionVersion() + "\n");
  EXPECT_EQ(peer.readLine(), "goodbye");
  Status status = peer.result();
  EXPECT_TRUE(status) << status.error().text();
}

TEST(Reconciliation, CaptainEndsWithTheWriteErrorWhenTheOtherSideStopsReading) {
  ScriptedOther s(texts({"held"}));
  EXPECT_EQ(s.peer.readLine(), "latest-version");
  s.peer.send("x\n");
  EXPECT_EQ(s.peer.readLine(), "transaction-list");
  // The captain's next step is to write "held" to us; no read comes before it, so the error is the
  // write's whatever the scheduling.
  s.peer.theirs->shutdownRead();
  s.peer.send("0\n");
  Status status = s.peer.result();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Stream closed.");
  EXPECT_EQ(s.ours.ledger.evaluations().size(), 1u);  // only its own start
}

TEST(Reconciliation, CaptainEndsWithAnErrorWhenTheOtherSideIsGone) {
  ScriptedOther s(texts({"held"}));
  EXPECT_EQ(s.peer.readLine(), "latest-version");
  s.peer.send("x\n");
  EXPECT_EQ(s.peer.readLine(), "transaction-list");
  std::string version = s.ours.ledger.currentTransactionVersion();
  s.peer.send("0\n");
  s.peer.theirs->close();
  // The captain may have written its batch before the close or not: its write fails, or its next
  // read meets the end. Either way the exchange fails and changes nothing.
  Status status = s.peer.result();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), ::testing::AnyOf("Stream closed.", "End of stream."));
  EXPECT_EQ(s.ours.ledger.size(), 1u);
  EXPECT_EQ(s.ours.ledger.currentTransactionVersion(), version);
}

// The other side's loop against a scripted captain: what it is sent, and how it ends.
struct OtherCase {
  const char* name;
  std::string script;
  std::string answers;  // everything the other side writes
  std::string error;    // empty: success
};

class OtherSideScript : public ::testing::TestWithParam<OtherCase> {};

TEST_P(OtherSideScript, AnswersAndEnds) {
  const OtherCase& tc = GetParam();
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ours.ledger.add(texts({"held"}));
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, false, "peer"); });
  peer.send(tc.script);
  peer.theirs->shutdownWrite();
  Status status = peer.result();
  if (tc.error.empty()) {
    EXPECT_TRUE(status) << status.error().text();
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), tc.error);
  }
  std::string expected = tc.answers;
  for (size_t at; (at = expected.find("{held}")) != std::string::npos;) expected.replace(at, 6, fakeTransaction("held"));
  for (size_t at; (at = expected.find("{sig}")) != std::string::npos;) expected.replace(at, 5, fakeSignature("held"));
  EXPECT_EQ(peer.readRest(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherSideScript,
    ::testing::Values(
        OtherCase{"goodbye", "goodbye\n", "goodbye\n", ""},
        OtherCase{"list_and_lookup", "transaction-list\nget-transaction " + fakeSignature("held") + "\ngoodbye\n",
                  "1\n{sig}\n{held}over\ngoodbye\n", ""},
        OtherCase{"arguments_of_other_actions_are_ignored", "transaction-list please\ngoodbye now\n",
                  "1\n{sig}\ngoodbye\n", ""},
        OtherCase{"unknown_action", "hello\n", "goodbye\n", "Unknown action 'hello'."},
        OtherCase{"request_in_upper_case_is_not_found", "get-transaction " + std::string(128, 'A') + "\n",
                  "goodbye\n", "Transaction not found."},
        OtherCase{"transaction_does_not_parse", "new-transaction\nD a\nX b\nover\n", "goodbye\n",
                  "Unknown field 'X'."},
        OtherCase{"end_of_stream", "transaction-list\n", "1\n{sig}\ngoodbye\n", "End of stream."}),
    [](const ::testing::TestParamInfo<OtherCase>& info) { return std::string(info.param.name); });

TEST(Reconciliation, OtherSideEvaluatesItsCacheAtEachFlushOnly) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, false, "peer"); });
  peer.send("new-transaction\n" + fakeTransaction("a") + "over\nnew-transaction\n" + fakeTransaction("b") +
            "over\nflush-transactions\nnew-transaction\n" + fakeTransaction("c") + "over\ngoodbye\n");
  EXPECT_TRUE(peer.result());
  // "c" came after the last flush and is dropped with the exchange.
  EXPECT_EQ(ours.ledger.evaluations(), (std::vector<std::vector<std::string>>{texts({"a", "b"})}));
}

}  // namespace
}  // namespace varbo::testing

namespace varbo::testing {
namespace {

// A ledger that loses every entry between the list and the lookup, as when an evaluation elsewhere
// drops what the captain meant to send.
class ForgetfulLedger : public MemoryLedger {
 public:
  Result<Transaction> lookupTransactionBySignature(const std::string&) override {
    return fail("Transaction not found.");
  }
};

TEST(Reconciliation, CaptainEndsWhenAnEntryToSendIsGone) {
  KeyPair root = newKeyPair();
  Computer<ForgetfulLedger> ours(root);
  ours.ledger.add(texts({"held"}));
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, true, "peer"); });
  peer.send("x\n0\n");
  peer.theirs->shutdownWrite();
  Status status = peer.result();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Transaction not found.");
  EXPECT_EQ(peer.readRest(), "latest-version\ntransaction-list\ngoodbye\n");
}

TEST(Reconciliation, OtherSideEndsWithTheWriteErrorWhenItsAnswerCannotGo) {
  KeyPair root = newKeyPair();
  Computer<> ours(root);
  ours.ledger.add(texts({"held"}));
  ScriptedPeer peer;
  peer.send("get-transaction " + fakeSignature("held") + "\n");
  peer.theirs->close();
  peer.start([&](BufferedStream& s) { return ours.protocol->reconcileForTesting(s, false, "peer"); });
  Status status = peer.result();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Stream closed.");
}

}  // namespace
}  // namespace varbo::testing
