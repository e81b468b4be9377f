// Exchanges between two computers with real catalogue ledgers: signed transactions, rights, the
// ordered evaluation and the version chain.

#include <gtest/gtest.h>

#include "protocol/ledger_binding.h"
#include "protocol_test_support.h"
#include "transactions/ledger.h"

#include <random>

namespace varbo::testing {
namespace {

// One machine with a real ledger, which the protocol reaches through the binding. The members
// refer to one another, so their declaration order matters: switches and update come before
// logging, then settings, ledger, binding and protocol. All of them are built before the
// constructor body sets the keys. The protocol is held by pointer so that a test can replace it
// with one that has other limits.
struct LedgerComputer {
  LedgerComputer(const KeyPair& root, KeyPair own) : keys(std::move(own)) {
    settings.setKeys(Keys{keys.publicKey, keys.privateKey, root.publicKey});
    switches.logProtocol = true;
  }
  KeyPair keys;
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
  Ledger ledger{settings, logging.transactionsLogger, update};
  LedgerBinding binding{ledger};
  std::unique_ptr<SyncProtocol> protocol =
      std::make_unique<SyncProtocol>(settings, binding, logging.protocolLogger);
};

Transaction signedAt(const KeyPair& key, std::string subject, std::string field, std::string value, int64_t time) {
  return signedTransaction(std::move(subject), std::move(field), std::move(value), key.publicKey, time,
                           key.privateKey);
}

// A collection founded by `root`, which makes the two computers' keys administrators.
struct Collection {
  // Must stay first, since both computers are constructed with it as their root key.
  KeyPair root = newKeyPair();
  LedgerComputer a{root, newKeyPair()};
  LedgerComputer b{root, newKeyPair()};

  // Signs the three entries anew on each call. Tests call it once per ledger and count them as
  // shared, so equal input has to give equal signatures.
  std::vector<Transaction> founding() const {
    return {signedAt(root, root.publicHex(), "", "au", 1000), signedAt(root, a.keys.publicHex(), "", "au", 1001),
            signedAt(root, b.keys.publicHex(), "", "au", 1002)};
  }
  // Makes 2n transactions, a title and an author per book, at consecutive times: from 5000, book 3
  // has its title at 5006 and its author at 5007. The key must belong to the maker named in the
  // id.
  static std::vector<Transaction> books(const KeyPair& key, const std::string& prefix, int n, int64_t from) {
    std::vector<Transaction> out;
    for (int i = 0; i < n; ++i) {
      std::string id = key.publicHex() + "-" + prefix + std::to_string(i);  // a book id: its maker's key and a name
      out.push_back(signedAt(key, id, "title", "Title " + std::to_string(i), from + 2 * i));
      out.push_back(signedAt(key, id, "author", "Author", from + 2 * i + 1));
    }
    return out;
  }
};

// Compares the signature lists in order, not just as sets, as well as version and state. The entry
// count is checked on x alone because the lists have already been compared.
void expectAgree(LedgerComputer& x, LedgerComputer& y, size_t entries) {
  EXPECT_EQ(x.ledger.currentTransactionVersion(), y.ledger.currentTransactionVersion());
  EXPECT_EQ(x.ledger.allTransactionSignatures(), y.ledger.allTransactionSignatures());
  EXPECT_EQ(*x.ledger.state(), *y.ledger.state());
  EXPECT_EQ(x.ledger.allTransactionSignatures().size(), entries);
}

TEST(RealLedgers, EmptyComputerReceivesTheWholeLedgerEitherWay) {
  for (bool fullOneIsCaptain : {true, false}) {
    SCOPED_TRACE(fullOneIsCaptain ? "full captain" : "empty captain");
    Collection col;
    auto all = col.founding();
    auto books = Collection::books(col.a.keys, "book-", 40, 5000);
    all.insert(all.end(), books.begin(), books.end());
    col.a.ledger.evaluateTransactions(all);
    // 3 founding entries and 2 for each of the 40 books make 83.
    ASSERT_EQ(col.a.ledger.allTransactionSignatures().size(), 83u);
    ASSERT_EQ(col.b.ledger.currentTransactionVersion(), "none");

    ExchangeResult r = fullOneIsCaptain ? runExchange(col.a, col.b) : runExchange(col.b, col.a);
    ASSERT_TRUE(r.captain) << r.captain.error().text();
    ASSERT_TRUE(r.other) << r.other.error().text();
    expectAgree(col.a, col.b, 83);
    EXPECT_EQ(col.b.ledger.state()->Books.size(), 40u);
  }
}

// A ledger longer than one cycle of the captain holds arrives in parts, each appended in order.
TEST(RealLedgers, EmptyCaptainFetchesALongLedgerInParts) {
  Collection col;
  auto all = col.founding();
  auto books = Collection::books(col.a.keys, "book-", 40, 5000);
  all.insert(all.end(), books.begin(), books.end());
  col.a.ledger.evaluateTransactions(all);
  // 20 signatures to fetch per cycle, and room beside them for the transactions as they come.
  col.b.protocol = std::make_unique<SyncProtocol>(col.b.settings, col.b.binding, col.b.logging.protocolLogger,
                                                  ProtocolLimits{.memoryBudget = 2 * 20 * PENDING_SIGNATURE_COST});
  // The empty computer is the captain here, so its small budget is the one that splits the
  // transfer.
  ExchangeResult r = runExchange(col.b, col.a);
  ASSERT_TRUE(r.captain) << r.captain.error().text();
  ASSERT_TRUE(r.other) << r.other.error().text();
  expectAgree(col.a, col.b, 83);
  size_t parts = 0;
  for (int i = 0; i < logEntriesKept; ++i) {
    // Adds 1 for each log entry that contains the text, since the comparison yields a bool.
    parts += col.b.logging.logEntryAt(i).find("and receive 20 transactions") != std::string::npos;
  }
  // 83 is 4 times 20 plus 3: four full parts match the text, and a remainder of 3 does not.
  EXPECT_EQ(parts, 4u);
}

TEST(RealLedgers, DivergedLedgersMeetInOneExchange) {
  for (bool aIsCaptain : {true, false}) {
    SCOPED_TRACE(aIsCaptain ? "a captain" : "b captain");
    Collection col;
    col.a.ledger.evaluateTransactions(col.founding());
    col.b.ledger.evaluateTransactions(col.founding());
    // Interleaved in time, so many of the received entries land before existing ones.
    col.a.ledger.evaluateTransactions(Collection::books(col.a.keys, "a-", 20, 5000));
    // These run from 5001 to 5060 and the entries of a from 5000 to 5039, so the two overlap and
    // even share times: the first author of a and the first title of b are both at 5001.
    col.b.ledger.evaluateTransactions(Collection::books(col.b.keys, "b-", 30, 5001));
    ASSERT_NE(col.a.ledger.currentTransactionVersion(), col.b.ledger.currentTransactionVersion());

    ExchangeResult r = aIsCaptain ? runExchange(col.a, col.b) : runExchange(col.b, col.a);
    ASSERT_TRUE(r.captain) << r.captain.error().text();
    ASSERT_TRUE(r.other) << r.other.error().text();
    // The 3 founding entries are common to both and count once, beside 40 entries from the 20
    // books of a and 60 from the 30 of b.
    expectAgree(col.a, col.b, 3 + 40 + 60);
    EXPECT_EQ(col.a.ledger.state()->Books.size(), 50u);
    LedgerComputer& captain = aIsCaptain ? col.a : col.b;
    LedgerComputer& other = aIsCaptain ? col.b : col.a;
    // The captain sends its own books' entries and receives the other's, so the numbers swap with
    // the role.
    size_t sends = aIsCaptain ? 40 : 60, receives = aIsCaptain ? 60 : 40;
    bool logged = false;
    for (int i = 0; i < logEntriesKept; ++i) {
      logged = logged || captain.logging.logEntryAt(i).find("With " + other.keys.publicHex() + " I need to send " +
                                                            std::to_string(sends) + " and receive " +
                                                            std::to_string(receives) + " transactions") !=
                             std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

TEST(RealLedgers, KeyThatIsNoUserIsRefused) {
  Collection col;
  // Takes only the entries for the root and for a.
  col.a.ledger.evaluateTransactions({col.founding()[0], col.founding()[1]});  // b's key is not added
  ExchangeResult r = runExchange(col.b, col.a);
  ASSERT_FALSE(r.other);
  EXPECT_EQ(r.other.error().text(), "Unknown user '" + col.b.keys.publicHex() + "'.");
  ASSERT_FALSE(r.captain);
  // The two sides fail differently: the one that refuses names the unknown key, while the refused
  // captain reports this text.
  EXPECT_EQ(r.captain.error().text(), "Subversive navigating!");
  EXPECT_EQ(col.b.ledger.currentTransactionVersion(), "none");
}

// Alone, and amid a transfer large enough that its signatures are checked while it arrives.
TEST(RealLedgers, ForgedTransactionIsDroppedByTheReceiverAndTheCaptainStops) {
  for (int books : {0, 150}) {
    SCOPED_TRACE(std::to_string(books) + " books");
    Collection col;
    col.a.ledger.evaluateTransactions(col.founding());
    col.b.ledger.evaluateTransactions(col.founding());
    std::vector<Transaction> valid = Collection::books(col.b.keys, "book-", books, 5000);
    col.b.ledger.evaluateTransactions(valid);
    // A scripted captain that authenticates as b and offers a transaction with a broken signature.
    ScriptedPeer peer;
    // The computer a takes the other side's role, because the script speaks as captain.
    peer.start([&](BufferedStream& s) { return col.a.protocol->runProtocolV1(s, false); });
    std::string challenge = peer.readIntroduction();
    Transaction forged = signedAt(col.b.keys, "book", "title", "Forged", 9000);
    // The signature still belongs to the old value, so the text parses but does not verify.
    forged.value = "Changed after signing";
    std::string offers;
    // Runs one step past the last valid entry so that the forged one is offered even when there
    // are none: with 0 books it goes in at i = 0, with 150 books (300 entries) just before entry
    // 150.
    for (size_t i = 0; i <= valid.size(); ++i) {
      // The forged one in the middle of the others, in a group of its own neighbours.
      if (i == valid.size() / 2) offers += "new-transaction\n" + forged.canonicalRepresentation() + "over\n";
      if (i < valid.size()) offers += "new-transaction\n" + valid[i].canonicalRepresentation() + "over\n";
    }
    // The response signs the challenge that a has just sent, so the introduction must be read
    // before this can be built. Everything after it goes out in one piece, without waiting for
    // answers.
    peer.send("/varbo/1\nroot-key " + col.root.publicHex() + "\npublic-key " + col.b.keys.publicHex() +
              "\nchallenge c\nchallenge-response " + col.b.keys.sign(challenge) + "\n" + offers +
              "flush-transactions\ngoodbye\n");
    // Dropping a forged entry does not fail the exchange on this side.
    EXPECT_TRUE(peer.result());
    EXPECT_EQ(col.a.ledger.allTransactionSignatures().size(), 3u + valid.size());
    EXPECT_FALSE(col.a.ledger.lookupTransactionBySignature(forged.signatureHex()));
    // b never held the forged entry, so equal versions show that a kept exactly the valid ones.
    EXPECT_EQ(col.a.ledger.currentTransactionVersion(), col.b.ledger.currentTransactionVersion());
  }
}

TEST(RealLedgers, TransactionSentTwiceIsKeptOnceAndTheNextExchangeAgrees) {
  Collection col;
  col.a.ledger.evaluateTransactions(col.founding());
  col.b.ledger.evaluateTransactions(col.founding());
  // The id starts with the public key of b, its maker, in the same form as in books().
  Transaction book = signedAt(col.b.keys, col.b.keys.publicHex() + "-dune", "title", "Dune", 9000);
  col.b.ledger.evaluateTransactions({book});
  // A captain that authenticates as b and sends its new transaction twice before one flush.
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return col.a.protocol->runProtocolV1(s, false); });
  std::string challenge = peer.readIntroduction();
  std::string offer = "new-transaction\n" + book.canonicalRepresentation() + "over\n";
  peer.send("/varbo/1\nroot-key " + col.root.publicHex() + "\npublic-key " + col.b.keys.publicHex() +
            "\nchallenge c\nchallenge-response " + col.b.keys.sign(challenge) + "\n" + offer + offer +
            "flush-transactions\ngoodbye\n");
  EXPECT_TRUE(peer.result());
  // 3 founding entries and one book title, although the title was offered twice.
  expectAgree(col.a, col.b, 4);

  // Had the copy entered the ledger, no exchange could ever settle the difference.
  for (bool aIsCaptain : {true, false}) {
    ExchangeResult r = aIsCaptain ? runExchange(col.a, col.b) : runExchange(col.b, col.a);
    ASSERT_TRUE(r.captain) << r.captain.error().text();
    ASSERT_TRUE(r.other) << r.other.error().text();
    expectAgree(col.a, col.b, 4);
  }
}

}  // namespace
}  // namespace varbo::testing

namespace varbo::testing {
namespace {

// Three computers of one collection edit books at random times, exchange in random pairs with
// random cuts, and agree on ledger, state and version after a final round.
TEST(RealLedgers, ThreeComputersConvergeDespiteCuts) {
  for (uint32_t seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed fixes the random sequence but not the keys, which newKeyPair makes afresh.
    std::mt19937 random(seed);
    KeyPair root = newKeyPair();
    std::vector<std::unique_ptr<LedgerComputer>> computers;
    for (int i = 0; i < 3; ++i) computers.push_back(std::make_unique<LedgerComputer>(root, newKeyPair()));
    std::vector<Transaction> founding{signedAt(root, root.publicHex(), "", "au", 1000)};
    // All three users are added at the same time, 1001, so the ledgers also have to agree on the
    // order of entries with equal times.
    for (auto& c : computers) founding.push_back(signedAt(root, c->keys.publicHex(), "", "au", 1001));
    for (auto& c : computers) c->ledger.evaluateTransactions(founding);
    // Counts every transaction made, 4 here and 5 more per step, so 54 after ten steps. This holds
    // only while no two are identical, which the random values below make very unlikely.
    size_t made = founding.size();
    for (int step = 0; step < 10; ++step) {
      LedgerComputer& editor = *computers[random() % 3];
      std::vector<Transaction> batch;
      for (int k = 0; k < 5; ++k) {
        // Only six ids per editor, so later edits often hit a book and field already written, and
        // the random times often put them before existing entries.
        std::string id = editor.keys.publicHex() + "-" + std::to_string(random() % 6);
        batch.push_back(signedAt(editor.keys, id, k == 0 ? "title" : "location", "v" + std::to_string(random()),
                                 2000 + static_cast<int64_t>(random() % 500)));
      }
      made += batch.size();
      editor.ledger.evaluateTransactions(batch);
      // Adds 1 or 2 modulo 3, so n never equals c: from c = 2, adding 2 gives 4 % 3 = 1.
      size_t c = random() % 3, n = (c + 1 + random() % 2) % 3;
      int64_t budget = random() % 2 ? INT64_MAX : static_cast<int64_t>(random() % 6000);
      // The outcome is ignored because a cut may fail the exchange; whatever it leaves behind is
      // settled in the final round.
      exchangeWithCut(*computers[c], *computers[n], budget);
    }
    // Computer 0 gathers first from 1, then from 2, after which 0 and 2 hold everything. The third
    // exchange brings 1 what came from 2, and the last confirms that 0 and 2 still agree. These
    // must all succeed, hence the largest budget.
    for (auto [c, n] : {std::pair{1, 0}, std::pair{2, 0}, std::pair{0, 1}, std::pair{0, 2}}) {
      Outcome o = exchangeWithCut(*computers[c], *computers[n], INT64_MAX);
      ASSERT_TRUE(o.captain) << o.captain.error().text();
      ASSERT_TRUE(o.other) << o.other.error().text();
    }
    for (auto& c : computers) expectAgree(*c, *computers[0], made);
  }
}

}  // namespace
}  // namespace varbo::testing
