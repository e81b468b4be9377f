// The evaluation against the plain reference on random workloads, three computers converging, and
// the merge's edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "ledger_test_util.h"
#include "random_workload.h"
#include "reference_ledger.h"

namespace varbo::testing {
namespace {

std::vector<std::string> evaluationLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    if (auto took = line.find(" took "); took != std::string::npos) line.resize(took + 5);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Transaction>& list) {
  std::vector<std::string> out;
  for (const Transaction& t : list) out.push_back(t.canonicalRepresentation());
  return out;
}

void expectSameLedger(Ledger& ledger, const ReferenceLedger& reference) {
  EXPECT_EQ(texts(ledger.blocksSnapshot()), texts(reference.blocks));
  EXPECT_TRUE(ledger.hashesSnapshot() == reference.blocksHashes);
  EXPECT_EQ(ledger.currentTransactionVersion(), reference.version());
  EXPECT_EQ(*ledger.state(), reference.state);
  // The index names each signature's first entry, and nothing that left the ledger.
  for (const Transaction& t : reference.blocks) {
    auto found = ledger.lookupTransactionBySignature(t.signatureHex());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *std::find_if(reference.blocks.begin(), reference.blocks.end(),
                                    [&](const Transaction& b) { return b.signature == t.signature; }));
  }
}

void expectGone(Ledger& ledger, const ReferenceLedger& reference, const std::vector<Transaction>& made) {
  for (const Transaction& t : made) {
    bool kept = std::any_of(reference.blocks.begin(), reference.blocks.end(),
                            [&](const Transaction& b) { return b.signature == t.signature; });
    if (!kept) {
      EXPECT_FALSE(ledger.lookupTransactionBySignature(t.signatureHex()));
    }
  }
}

class Equivalence : public ::testing::TestWithParam<int> {};

TEST_P(Equivalence, SameLedgerStateVersionFileAndLogAsTheReference) {
  RandomWorkload work(static_cast<uint64_t>(GetParam()));
  TempDir dir;
  Computer computer(dir.path(), keyFromSeed(99), work.root().publicKey);
  ReferenceLedger reference(work.root().publicKey);
  std::vector<Transaction> first = work.batch(static_cast<size_t>(work.pick(6)), 0);
  for (Transaction& t : work.founding()) first.push_back(std::move(t));
  for (int round = 0; round < 25; ++round) {
    std::vector<Transaction> batch =
        round == 0 ? first : work.batch(static_cast<size_t>(1 + work.pick(round % 5 == 0 ? 30 : 4)), round * 3);
    size_t logBefore = reference.log.size();
    reference.evaluateTransactions(batch);
    computer.ledger.evaluateTransactions(batch);
    ASSERT_TRUE(computer.ledger.writeTransactions());
    SCOPED_TRACE("round " + std::to_string(round));
    expectSameLedger(computer.ledger, reference);
    expectGone(computer.ledger, reference, work.made());
    EXPECT_EQ(readFile(computer.settings.transactionsFile()), reference.file());
    std::vector<std::string> expected(reference.log.begin() + static_cast<long>(logBefore), reference.log.end());
    expected.push_back("Writing transactions");
    auto lines = evaluationLines(computer.logLines());
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()), expected);
  }
  // The workload must have reached the interesting paths, or the comparison proves little.
  bool dropped = false;
  for (const std::string& line : reference.log) dropped = dropped || line.starts_with("Dropping");
  EXPECT_TRUE(dropped);
  EXPECT_GT(reference.blocks.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Equivalence, ::testing::Range(1, 13));

std::vector<Transaction> later(std::vector<Transaction> batch, int64_t from) {
  std::erase_if(batch, [&](const Transaction& t) { return t.time < from; });
  return batch;
}

// Batches large enough that their signatures are checked on several threads while the batch is
// applied: into an empty ledger (in place), after the ledger (appended) and among it (merged).
TEST(Equivalence, LargeBatchesCheckedWhileAppliedMatchTheReference) {
  for (uint64_t seed : {5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomWorkload work(seed);
    TempDir dir;
    Computer computer(dir.path(), keyFromSeed(99), work.root().publicKey);
    ReferenceLedger reference(work.root().publicKey);
    std::vector<Transaction> first = work.batch(700, 0);
    for (Transaction& t : work.founding()) first.push_back(std::move(t));
    struct Step {
      const char* name;
      std::vector<Transaction> batch;
    };
    for (Step& step : std::vector<Step>{{"in place", std::move(first)},
                                        {"appended", later(work.batch(500, 1'000'000), 1'000'000)},
                                        {"merged", work.batch(500, 500)}}) {
      SCOPED_TRACE(step.name);
      reference.evaluateTransactions(step.batch);
      computer.ledger.evaluateTransactions(step.batch);
      expectSameLedger(computer.ledger, reference);
    }
    bool dropped = false;
    for (const std::string& line : reference.log) dropped = dropped || line.starts_with("Dropping");
    EXPECT_TRUE(dropped);
    EXPECT_GT(reference.blocks.size(), 300u);
  }
}

TEST(Convergence, ThreeComputersGivenTheSameTransactionsInOtherBatchesAgree) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    RandomWorkload work(seed * 7919);
    std::vector<Transaction> pool = work.founding();
    std::set<std::string> seen;
    for (const Transaction& t : pool) seen.insert(t.canonicalRepresentation());
    for (int round = 0; round < 12; ++round) {
      // The pool holds each distinct transaction once; the computers get some of them twice.
      for (Transaction& t : work.batch(6, round * 3)) {
        if (seen.insert(t.canonicalRepresentation()).second) pool.push_back(std::move(t));
      }
    }
    TempDir dir;
    std::vector<std::unique_ptr<Computer>> computers;
    for (int i = 0; i < 3; ++i) {
      std::filesystem::create_directories(dir.file(std::to_string(i)));
      computers.push_back(std::make_unique<Computer>(dir.file(std::to_string(i)),
                                                     keyFromSeed(static_cast<uint8_t>(90 + i)), work.root().publicKey));
    }
    for (auto& computer : computers) {
      std::vector<Transaction> order = pool;
      // A peer that sends a transaction twice, both copies often landing in one batch.
      for (size_t i = 0; i < pool.size(); i += 3) order.push_back(pool[i]);
      std::shuffle(order.begin(), order.end(), work.rng());
      for (size_t at = 0; at < order.size();) {
        size_t take = std::min(order.size() - at, static_cast<size_t>(1 + work.pick(9)));
        computer->ledger.evaluateTransactions(std::vector<Transaction>(order.begin() + static_cast<long>(at),
                                                                       order.begin() + static_cast<long>(at + take)));
        at += take;
      }
      // Syncing ends with each side offering everything it lacks: here, the whole pool once more.
      std::shuffle(order.begin(), order.end(), work.rng());
      computer->ledger.evaluateTransactions(order);
    }
    ReferenceLedger once(work.root().publicKey);
    once.evaluateTransactions(pool);
    for (auto& computer : computers) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      expectSameLedger(computer->ledger, once);
    }
    EXPECT_GT(once.blocks.size(), 5u);
  }
}

class Merge : public ::testing::Test {
 protected:
  KeyPair root = keyFromSeed(1);
  KeyPair admin = keyFromSeed(2);
  KeyPair user = keyFromSeed(3);
  TempDir dir;
  Computer computer{dir.path(), keyFromSeed(4), root.publicKey};
  Ledger& ledger = computer.ledger;
  std::string book = admin.hex() + "-00000000-0000-4000-8000-000000000000";
};

TEST_F(Merge, EmptyBatchChangesNothingAndBootstrapMakesOneAdmin) {
  ledger.evaluateTransactions({});
  EXPECT_TRUE(computer.logLines().empty());
  EXPECT_TRUE(computer.takeChanges().empty());
  EXPECT_EQ(ledger.currentTransactionVersion(), "none");

  ledger.evaluateTransactions({signedAt(root, admin.hex(), "", "au", 10)});
  EXPECT_EQ(ledger.state()->Users, (std::unordered_map<std::string, bool>{{admin.hex(), true}}));
  EXPECT_EQ(ledger.currentTransactionVersion(), ledger.state()->Version);
  EXPECT_EQ(computer.takeChanges(), std::vector<SubsystemChange>{SCTransactions | SCState});
  auto found = ledger.lookupTransactionBySignature(ledger.allTransactionSignatures().at(0));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->actor, root.publicKey);
  std::string upper = ledger.allTransactionSignatures().at(0);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_FALSE(ledger.lookupTransactionBySignature(upper));
  EXPECT_EQ(ledger.lookupTransactionBySignature(upper).error().text(), "Transaction not found.");
  // Serving appends the same entry's text to what is already there, and nothing when not found.
  std::string served = "before\n";
  ASSERT_TRUE(ledger.appendCanonicalBySignature(ledger.allTransactionSignatures().at(0), served));
  EXPECT_EQ(served, "before\n" + found->canonicalRepresentation());
  auto refused = ledger.appendCanonicalBySignature(upper, served);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Transaction not found.");
  EXPECT_EQ(served, "before\n" + found->canonicalRepresentation());
}

TEST_F(Merge, LateRevocationRemovesLaterChangesAndEachSignatureIsCheckedOnce) {
  ledger.evaluateTransactions({signedAt(root, admin.hex(), "", "au", 10), signedAt(admin, user.hex(), "", "u", 20)});
  Transaction title = signedAt(user, book, "title", "Dune", 100);
  Transaction author = signedAt(user, book, "author", "Herbert", 100);
  ledger.evaluateTransactions({author, title});
  ASSERT_EQ(ledger.state()->Books.at(book).Author, "Herbert");
  uint64_t checked = ledger.signaturesVerified();
  EXPECT_EQ(checked, 4u);

  // The same batch again is recognised by signature; no signature is checked again.
  std::string version = ledger.currentTransactionVersion();
  ledger.evaluateTransactions({author, title});
  EXPECT_EQ(ledger.currentTransactionVersion(), version);
  EXPECT_EQ(ledger.signaturesVerified(), checked);

  // The revocation arrives late, together with a newer edit, so the merge meets the user's edits
  // while batch entries remain.
  Transaction revoke = signedAt(admin, user.hex(), "", "", 50);
  Transaction newer = signedAt(admin, book + "x", "title", "Emma", 200);
  ledger.evaluateTransactions({newer, revoke});
  EXPECT_EQ(ledger.signaturesVerified(), checked + 2);
  EXPECT_EQ(ledger.state()->Books.size(), 1u);
  EXPECT_EQ(ledger.blocksSnapshot().size(), 4u);
  auto lines = computer.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Dropping " + title.signatureHex() + " (invalid existing during insertions)"),
            lines.end());

  // The removed edits come back from a peer: dropped as invalid inserts, without a new check.
  ledger.evaluateTransactions({revoke, title, author});
  EXPECT_EQ(ledger.signaturesVerified(), checked + 2);
  EXPECT_EQ(ledger.blocksSnapshot().size(), 4u);
  lines = computer.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Dropping " + author.signatureHex() + " (invalid insert)"),
            lines.end());
}

// The first batch becomes the ledger in place: the entries dropped between kept ones must leave
// every kept entry findable at its position and keep their own outcome for a resend.
TEST_F(Merge, FirstBatchKeepsItsEntriesInPlaceAroundTheDroppedOnes) {
  Transaction grant = signedAt(root, admin.hex(), "", "au", 10);
  Transaction early = signedAt(user, book, "title", "Dune", 15);  // before the user's right
  Transaction right = signedAt(admin, user.hex(), "", "u", 20);
  Transaction forged = signedAt(user, book, "author", "Herbert", 25);
  forged.value = "Someone";  // the signature no longer verifies
  Transaction title = signedAt(user, book, "title", "Emma", 30);
  ledger.evaluateTransactions({title, forged, right, early, grant});
  EXPECT_EQ(ledger.blocksSnapshot(), (std::vector<Transaction>{grant, right, title}));
  EXPECT_EQ(ledger.state()->Books.at(book).Title, "Emma");
  EXPECT_EQ(ledger.state()->Books.at(book).Author, "");
  for (const Transaction& t : {grant, right, title}) {
    auto found = ledger.lookupTransactionBySignature(t.signatureHex());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, t);
  }
  EXPECT_FALSE(ledger.lookupTransactionBySignature(early.signatureHex()));
  const uint64_t checked = ledger.signaturesVerified();
  EXPECT_EQ(checked, 5u);
  ledger.evaluateTransactions({forged, early});
  EXPECT_EQ(ledger.signaturesVerified(), checked);
  EXPECT_EQ(ledger.blocksSnapshot().size(), 3u);
}

// Outcomes known beforehand travel with their transactions through the ordering and are not checked
// again; the others are checked as usual, and a list that does not match the batch is ignored.
TEST_F(Merge, GivenOutcomesFollowTheirTransactionsThroughTheOrdering) {
  Transaction grant = signedAt(root, admin.hex(), "", "au", 10);
  Transaction right = signedAt(admin, user.hex(), "", "u", 20);
  Transaction forged = signedAt(user, book, "author", "Herbert", 25);
  forged.value = "Someone";
  Transaction title = signedAt(user, book, "title", "Emma", 30);
  using enum SignatureCheck;
  struct Case {
    const char* name;
    std::vector<SignatureCheck> checks;
    uint64_t checked;
  };
  for (const Case& c : {Case{"aligned", {Verifies, Fails, Unchecked, Unchecked}, 2},
                        Case{"too_short", {Verifies, Fails, Unchecked}, 4}}) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    Computer fresh{folder.path(), keyFromSeed(4), root.publicKey};
    // Out of order, so that the outcomes must move with their entries.
    fresh.ledger.evaluateTransactions({title, forged, right, grant}, c.checks);
    EXPECT_EQ(fresh.ledger.blocksSnapshot(), (std::vector<Transaction>{grant, right, title}));
    EXPECT_EQ(fresh.ledger.signaturesVerified(), c.checked);
  }

  // Shuffled, so that the ordering moves entries along long cycles; forged ones come with their failure.
  std::vector<Transaction> valid{grant, right};
  std::vector<std::pair<Transaction, SignatureCheck>> given{{grant, Verifies}, {right, Verifies}};
  for (int i = 0; i < 40; ++i) {
    Transaction t = signedAt(user, book + std::to_string(i), "title", "T", 100 + i);
    if (i % 5 == 2) {
      t.value = "changed after signing";
      given.emplace_back(t, Fails);
    } else {
      valid.push_back(t);
      given.emplace_back(t, Verifies);
    }
  }
  std::shuffle(given.begin(), given.end(), std::mt19937(7));
  std::vector<Transaction> batch;
  std::vector<SignatureCheck> checks;
  for (auto& [t, check] : given) {
    batch.push_back(t);
    checks.push_back(check);
  }
  ledger.evaluateTransactions(batch, checks);
  EXPECT_EQ(ledger.blocksSnapshot(), valid);
  EXPECT_EQ(ledger.signaturesVerified(), 0u);
}

TEST_F(Merge, OlderBatchIsInsertedAtTheFrontAndTitleGoesFirstInItsMillisecond) {
  ledger.evaluateTransactions({signedAt(root, admin.hex(), "", "au", 10)});
  ledger.evaluateTransactions({signedAt(admin, book, "location", "shelf", 500)});
  std::string version = ledger.currentTransactionVersion();
  // Three fields of a new book in one millisecond, the title's signature searched to be the largest.
  std::vector<Transaction> same;
  Transaction title;
  for (int64_t salt = 0;; ++salt) {
    title = signedAt(admin, book, "title", "T" + std::to_string(salt), 300);
    Transaction a = signedAt(admin, book, "author", "A", 300);
    Transaction y = signedAt(admin, book, "year", "1965", 300);
    if (title.signature > a.signature && title.signature > y.signature) {
      same = {y, a, title};
      break;
    }
  }
  ledger.evaluateTransactions(same);
  EXPECT_NE(ledger.currentTransactionVersion(), version);
  const Book& b = ledger.state()->Books.at(book);
  EXPECT_EQ(b.Author, "A");
  EXPECT_EQ(b.Year, "1965");
  EXPECT_EQ(b.Location, "shelf");
  EXPECT_EQ(ledger.blocksSnapshot().at(1), title);
}

TEST_F(Merge, AnEvaluationThatKeepsNothingPublishesAnEmptyVersion) {
  ledger.evaluateTransactions({signedAt(user, admin.hex(), "", "au", 10)});
  EXPECT_EQ(ledger.currentTransactionVersion(), "none");
  EXPECT_EQ(ledger.state()->Version, "");
  EXPECT_EQ(computer.takeChanges(), std::vector<SubsystemChange>{SCTransactions | SCState});
}

}  // namespace
}  // namespace varbo::testing
