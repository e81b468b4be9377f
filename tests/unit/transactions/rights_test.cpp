// The rules of rights and the edits made into transactions.

#include <gtest/gtest.h>

#include "ledger_test_util.h"
#include "transactions/book_edits.h"
#include "transactions/permissions.h"

namespace varbo::testing {
namespace {

// Starts each test with one admin (true) and one plain user (false) in state.Users; root is known
// only through rootKey. apply changes the shared state, so the calls within a test build on each
// other and their order matters. It returns an empty string on success and the error text
// otherwise.
class Rights : public ::testing::Test {
 protected:
  KeyPair root = keyFromSeed(1);
  KeyPair admin = keyFromSeed(2);
  KeyPair user = keyFromSeed(3);
  std::optional<PublicKey> rootKey = root.publicKey;
  std::string book = admin.hex() + "-00000000-0000-4000-8000-000000000000";
  State state;

  void SetUp() override {
    state.Users[admin.hex()] = true;
    state.Users[user.hex()] = false;
  }
  std::string apply(const Transaction& t, bool first = false) {
    auto status = maybeApplyTransaction(state, t, first, rootKey);
    return status ? "" : status.error().text();
  }
};

// Swapping in an empty state removes the users from SetUp, so root's position is the only thing
// that can permit the grant. The same grant fails with first = false and passes with first = true.
// It lists admin, not root, so root's next transaction is refused again.
TEST_F(Rights, RootActsOnlyFirstUnlessListed) {
  State empty;
  std::swap(state, empty);
  Transaction grant = signedAt(root, admin.hex(), "", "au", 1);
  EXPECT_EQ(apply(grant, false), "Transaction is invalid, in context.");
  EXPECT_EQ(apply(grant, true), "");
  EXPECT_EQ(apply(signedAt(root, user.hex(), "", "u", 2), false), "Transaction is invalid, in context.");
}

// Root serves here as the person being changed: it is listed as admin, lowered to user and
// removed, and the map entry is checked after each step.
TEST_F(Rights, UsersChangeBooksAdminsChangeUsers) {
  Transaction byUser = signedAt(user, root.hex(), "", "au", 1);
  EXPECT_EQ(apply(byUser), "Transaction is invalid, in context.");
  EXPECT_EQ(apply(signedAt(admin, root.hex(), "", "au", 1)), "");
  EXPECT_TRUE(state.Users.at(root.hex()));
  EXPECT_EQ(apply(signedAt(admin, root.hex(), "", "u", 2)), "");
  EXPECT_FALSE(state.Users.at(root.hex()));
  EXPECT_EQ(apply(signedAt(admin, root.hex(), "", "", 3)), "");
  EXPECT_FALSE(state.Users.contains(root.hex()));
  EXPECT_EQ(apply(signedAt(admin, root.hex(), "", "", 4)), "");  // removing nobody is accepted

  // A field of a missing book changes nothing; a title creates it with only the title.
  EXPECT_EQ(apply(signedAt(user, book, "author", "Herbert", 5)), "");
  EXPECT_TRUE(state.Books.empty());
  EXPECT_EQ(apply(signedAt(user, book, "title", "Dune", 6)), "");
  // The author sent at time 5 came before the book existed, so it must not appear now.
  EXPECT_EQ(state.Books.at(book), (Book{book, "Dune", "", "", "", "", "", ""}));
  EXPECT_EQ(apply(signedAt(user, book, "location", "hall", 7)), "");
  EXPECT_EQ(apply(signedAt(user, book, "title", "", 8)), "");
  EXPECT_TRUE(state.Books.empty());
  EXPECT_EQ(apply(signedAt(user, book, "title", "Again", 9)), "");
  // Location "hall" was set before the empty title deleted the book; creating it again must not
  // bring old fields back.
  EXPECT_EQ(state.Books.at(book), (Book{book, "Again", "", "", "", "", "", ""}));

  // An upper-case user subject is valid but its entry is never matched by an actor.
  std::string upper = root.hex();
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(apply(signedAt(admin, upper, "", "au", 10)), "");
  // Root's lower-case entry was removed at time 3, so only the upper-case one is left, and first
  // is false, which rules out the root key's exception.
  EXPECT_EQ(apply(signedAt(root, book, "title", "x", 11)), "Transaction is invalid, in context.");
}

TEST_F(Rights, StructureAndSignature) {
  struct Case {
    Transaction t;
    bool valid;
  };
  // Changed after signing and kept at the same length, so the signature no longer fits the
  // content.
  Transaction forged = signedAt(admin, book, "title", "Dune", 1);
  forged.value = "Dunf";
  Transaction noActor = signedAt(admin, book, "title", "Dune", 1);
  noActor.hasActor = false;
  // Keep the order: cases[5], the 65-character subject without a separator, is applied by its
  // index below. The third and fourth cases break the 64 hex digits and the '-' after them that
  // the valid book id has.
  std::vector<Case> cases = {
      {signedAt(admin, root.hex(), "title", "au", 1), false},     // user change with a field
      {signedAt(admin, root.hex(), "", "admin", 1), false},       // unknown level
      {signedAt(admin, std::string(64, 'g'), "", "u", 1), false}, // subject not hexadecimal
      {signedAt(admin, std::string(64, 'a') + "+x", "title", "t", 1), false},
      {signedAt(admin, book, "colour", "red", 1), false},
      {signedAt(admin, std::string(65, 'a'), "anything", "x", 1), true},  // no kind, no rule
      {signedAt(admin, "short", "", "x", 1), true},
      {forged, false},
      {noActor, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(isValid(cases[i].t), cases[i].valid) << i;
  // No kind: valid and permitted, but nothing changes.
  State before = state;
  EXPECT_EQ(apply(cases[5].t), "");
  EXPECT_EQ(state, before);
  // The actor is a listed admin, so rights are not the obstacle. The text lacks "in context",
  // which tells a bad transaction from one that is merely not permitted.
  EXPECT_EQ(apply(forged), "Transaction is invalid.");
}

// dir is declared before computer because computer takes its path, and members are destroyed in
// reverse, so the folder is removed only after the ledger and loggers are gone. The computer's own
// key is also the root key.
class Edits : public ::testing::Test {
 protected:
  TempDir dir;
  KeyPair own = keyFromSeed(5);
  Computer computer{dir.path(), own, own.publicKey};

  std::vector<std::pair<std::string, std::string>> fields(const std::vector<Transaction>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Transaction& t : list) out.emplace_back(t.field, t.value);
    return out;
  }
};

TEST_F(Edits, AddEditDeleteAndErrors) {
  std::optional<Book> added = Book{"", "Dune", "", "", "", "", "", "hall"};
  auto made = diffBooks(computer.settings, std::nullopt, added);
  ASSERT_TRUE(made);
  EXPECT_EQ(fields(*made), (std::vector<std::pair<std::string, std::string>>{{"title", "Dune"}, {"location", "hall"}}));
  // diffBooks writes the new id into the book it was given: 64 hex digits of the own key, a '-'
  // and a 36-character UUID make 101. Index 14 of the UUID part holds its version digit, 4.
  ASSERT_EQ(added->Id.size(), 101u);
  EXPECT_EQ(added->Id.substr(0, 65), own.hex() + "-");
  EXPECT_EQ(added->Id[65 + 14], '4');
  EXPECT_EQ((*made)[0].subject, added->Id);
  std::optional<Book> another = Book{"", "Emma", "", "", "", "", "", ""};
  ASSERT_TRUE(diffBooks(computer.settings, std::nullopt, another));
  EXPECT_NE(another->Id, added->Id);

  std::optional<Book> from = added;
  std::optional<Book> to = added;
  EXPECT_TRUE(diffBooks(computer.settings, from, to)->empty());
  to->Year = "1965";
  to->Location = "Hall";  // letter case counts
  // Already empty in from, so this assignment must produce no transaction.
  to->Publisher = "";
  EXPECT_EQ(fields(*diffBooks(computer.settings, from, to)),
            (std::vector<std::pair<std::string, std::string>>{{"year", "1965"}, {"location", "Hall"}}));
  from->Publisher = "Chilton";
  // Now from has a publisher and to has none, so the clearing is sent as a transaction with an
  // empty value. It comes first, ahead of year and location, and its body leaves out the V line
  // altogether.
  auto cleared = diffBooks(computer.settings, from, to);
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)[0].field, "publisher");
  EXPECT_EQ((*cleared)[0].bodyRepresentation().find("\nV "), std::string::npos);

  std::optional<Book> none;
  auto deletion = diffBooks(computer.settings, from, none);
  ASSERT_TRUE(deletion);
  // One empty title is enough, although from has other fields filled, because applying it removes
  // the whole book.
  EXPECT_EQ(fields(*deletion), (std::vector<std::pair<std::string, std::string>>{{"title", ""}}));

  // Takes both books by value, so an id that diffBooks writes ends up in a copy and the books
  // reused below stay as they are.
  auto error = [&](std::optional<Book> f, std::optional<Book> t) {
    auto result = diffBooks(computer.settings, f, t);
    return result ? std::string() : result.error().text();
  };
  EXPECT_EQ(error(std::nullopt, std::nullopt), "Nothing to diff.");
  Book untitled = *added;
  untitled.Title = "";
  EXPECT_EQ(error(added, untitled), "Title cannot be empty.");
  EXPECT_EQ(error(std::nullopt, untitled), "Title cannot be empty.");
  Book other = *added;
  other.Id = "other";
  EXPECT_EQ(error(added, other), "Not talking about the same book.");
  Book multiLine = *added;
  multiLine.Author = "one\ntwo";
  EXPECT_EQ(error(added, multiLine), "Text cannot contain a line feed.");
}

TEST_F(Edits, UserChanges) {
  std::string key = keyFromSeed(6).hex();
  // exists decides before admin: with exists false the value is empty, meaning removal, even when
  // admin is true.
  for (auto [exists, admin, value] : {std::tuple{true, true, "au"}, std::tuple{true, false, "u"},
                                      std::tuple{false, true, ""}, std::tuple{false, false, ""}}) {
    auto made = makeUserChange(computer.settings, key, exists, admin);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0].subject, key);
    EXPECT_EQ((*made)[0].field, "");
    EXPECT_EQ((*made)[0].value, value);
    EXPECT_TRUE(isValid((*made)[0]));
  }
}

}  // namespace
}  // namespace varbo::testing
