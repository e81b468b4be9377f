// The history of books read from a real ledger: changes with their old values, deletions and re-adds,
// the deleted-books list, and restores signed by this computer or refused for lack of rights.

#include <gtest/gtest.h>

#include <tuple>

#include "ledger_test_util.h"
#include "transactions/book_history.h"

namespace varbo {
namespace {

using namespace varbo::testing;

// Feeds a fixed set of signed entries into a ledger and checks what it can tell about the past of
// its books. Each test starts from a fresh fixture in which book1 has been created, edited by two
// users and deleted, while book2 still exists. The tests read this back through bookHistory and
// deletedBooks, some after adding later entries. restoreBook hands back a batch of signed
// transactions, which go through evaluateTransactions before the book is looked up again.
class BookHistory : public ::testing::Test {
 protected:
  // Two of the eleven entries grant rights and three change nothing, which leaves five changes to
  // book1 and one to book2.
  BookHistory() {
    // Root makes A an admin, A makes B a user; A keeps the books, B edits one, the ledger holds both.
    computer.ledger.evaluateTransactions({
        signedAt(root, a.hex(), "", "au", 100),
        signedAt(a, b.hex(), "", "u", 110),
        signedAt(b, book3, "author", "nobody", 120),  // a field of a missing book changes nothing
        signedAt(a, book1, "title", "Dune", 200),
        signedAt(a, book1, "author", "Herbert", 201),
        signedAt(a, book1, "location", "hall", 202),
        signedAt(b, book1, "location", "attic", 300),
        signedAt(b, book1, "author", "Herbert", 301),  // the value it had: no change
        signedAt(a, book1, "title", "", 400),
        signedAt(a, book2, "title", "Emma", 410),
        signedAt(a, book1, "title", "", 450),  // deleting a missing book: no change
    });
  }

  using Row = std::tuple<int64_t, std::string, std::string, std::string, std::string, std::string>;
  static std::vector<Row> rows(const std::vector<BookChange>& changes) {
    std::vector<Row> out;
    for (const BookChange& c : changes) out.emplace_back(c.time, c.bookId, c.field, c.oldValue, c.newValue, toHex(c.actor));
    return out;
  }

  TempDir dir;
  KeyPair root = keyFromSeed(1);
  KeyPair a = keyFromSeed(2);
  KeyPair b = keyFromSeed(3);
  KeyPair c = keyFromSeed(4);
  std::string book1 = a.hex() + "-00000000-0000-4000-8000-000000000001";
  std::string book2 = a.hex() + "-00000000-0000-4000-8000-000000000002";
  std::string book3 = b.hex() + "-00000000-0000-4000-8000-000000000003";
  // Declared last: members are initialised in order of declaration, and this one needs dir, a and
  // root.
  Computer computer{dir.path(), a, root.publicKey};
};

TEST_F(BookHistory, ChangesNewestFirstWithOldValuesDeletesAndReAdds) {
  computer.ledger.evaluateTransactions({
      signedAt(a, book1, "title", "Dune", 500),  // back, with only its title
      signedAt(a, book1, "year", "1965", 510),
  });
  // The deletion is one row, for the title, though author and location go with it. The title at
  // 500 therefore has an empty old value, not "Dune".
  std::vector<Row> expected = {
      {510, book1, "year", "", "1965", a.hex()},      {500, book1, "title", "", "Dune", a.hex()},
      {400, book1, "title", "Dune", "", a.hex()},     {300, book1, "location", "hall", "attic", b.hex()},
      {202, book1, "location", "", "hall", a.hex()},  {201, book1, "author", "", "Herbert", a.hex()},
      {200, book1, "title", "", "Dune", a.hex()},
  };
  auto history = computer.ledger.bookHistory(book1);
  EXPECT_EQ(rows(history), expected);
  ASSERT_EQ(history.size(), 7u);
  EXPECT_TRUE(history[1].creation);
  EXPECT_TRUE(history[2].deletion);
  EXPECT_FALSE(history[3].deletion || history[3].creation);
  EXPECT_TRUE(history[6].creation);

  EXPECT_EQ(rows(computer.ledger.bookHistory(book1, 2)), std::vector<Row>(expected.begin(), expected.begin() + 2));
  auto all = rows(computer.ledger.bookHistory(std::nullopt));
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], expected[0]);
  // Across all books the order is still by time, so 410 for book2 falls between 500 and 400 for
  // book1.
  EXPECT_EQ(all[2], Row(410, book2, "title", "", "Emma", a.hex()));
  // The author written at 120 found no book3, so it left no history either.
  EXPECT_TRUE(computer.ledger.bookHistory(book3).empty());
  EXPECT_TRUE(computer.ledger.bookHistory(std::string("no-such-book")).empty());
}

TEST_F(BookHistory, DeletedBooksKeepTheirLastValuesUntilTheyAreBack) {
  auto deleted = computer.ledger.deletedBooks();
  ASSERT_EQ(deleted.size(), 1u);
  // The location is b's "attic" from 300, which replaced "hall"; the empty title that deleted the
  // book does not count as a last value.
  EXPECT_EQ(deleted[0].last, (Book{book1, "Dune", "Herbert", "", "", "", "", "attic"}));
  // The second deletion at 450 does not move the time.
  EXPECT_EQ(deleted[0].deletedAt, 400);
  EXPECT_EQ(deleted[0].deletedBy, a.publicKey);

  computer.ledger.evaluateTransactions({signedAt(b, book2, "title", "", 600), signedAt(a, book1, "title", "Dune", 610)});
  deleted = computer.ledger.deletedBooks();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].last, (Book{book2, "Emma", "", "", "", "", "", ""}));
  EXPECT_EQ(deleted[0].deletedBy, b.publicKey);
}

TEST_F(BookHistory, RestoreBringsBackTheLastValuesSignedByThisComputer) {
  auto batch = computer.ledger.restoreBook(book1);
  ASSERT_TRUE(batch) << batch.error().text();
  std::vector<std::pair<std::string, std::string>> fields;
  for (const Transaction& t : *batch) {
    fields.emplace_back(t.field, t.value);
    EXPECT_EQ(t.subject, book1);
    EXPECT_EQ(t.actor, a.publicKey);
  }
  // The title has to come first, since a field of a missing book changes nothing: an author or
  // location evaluated ahead of it would be lost. Fields that were empty get no transaction.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"title", "Dune"}, {"author", "Herbert"}, {"location", "attic"}}));
  computer.ledger.evaluateTransactions(std::move(*batch));
  EXPECT_EQ(computer.ledger.lookupBook(book1), (Book{book1, "Dune", "Herbert", "", "", "", "", "attic"}));
  EXPECT_TRUE(computer.ledger.deletedBooks().empty());
  auto history = computer.ledger.bookHistory(book1, 3);
  ASSERT_EQ(history.size(), 3u);
  // With the newest first, index 2 is the oldest of the three restored fields, the title.
  EXPECT_TRUE(history[2].creation);
  EXPECT_EQ(history[2].actor, a.publicKey);

  auto again = computer.ledger.restoreBook(book1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "The book " + book1 + " is not deleted.");
  // book3 never existed, so it gets a different error from a book that is present.
  auto unknown = computer.ledger.restoreBook(book3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "No deleted book with the id " + book3 + ".");
}

TEST_F(BookHistory, RestoreWithoutRightsIsRefusedWithTheLedgersOwnError) {
  TempDir otherDir;
  Computer outsider{otherDir.path(), c, root.publicKey};
  outsider.ledger.evaluateTransactions(computer.ledger.blocksSnapshot());
  // Equal versions show that both ledgers stand at the same point, so the refusal comes from c
  // having no rights and not from missing entries.
  ASSERT_EQ(outsider.ledger.state()->Version, computer.ledger.state()->Version);
  auto batch = outsider.ledger.restoreBook(book1);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(), "Transaction is invalid, in context.");
  // A revoked user is refused the same way; a User (not Admin) may restore.
  TempDir userDir;
  Computer user{userDir.path(), b, root.publicKey};
  user.ledger.evaluateTransactions(computer.ledger.blocksSnapshot());
  EXPECT_TRUE(user.ledger.restoreBook(book1));
  // An empty value takes away the "u" that b was given at 110.
  user.ledger.evaluateTransactions({signedAt(a, b.hex(), "", "", 700)});
  auto revoked = user.ledger.restoreBook(book1);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "Transaction is invalid, in context.");
}

}  // namespace
}  // namespace varbo
