#include "search/search_index.h"

#include <gtest/gtest.h>

#include <random>

#include "search/search_query.h"
#include "literal_search.h"

namespace varbo {
namespace {

using literal::canonical;
using literal::literalSearch;

Book titled(std::string id, std::string title) {
  Book book;
  book.Id = std::move(id);
  book.Title = std::move(title);
  return book;
}

StatePtr stateOf(const std::vector<Book>& books) {
  auto state = std::make_shared<State>();
  for (const Book& book : books) state->Books[book.Id] = book;
  return state;
}

std::vector<SearchResult> searchFor(const StatePtr& state, std::string_view query) {
  SearchIndex index(state);
  return index.search(parseSearchQuery(query));
}

struct ScoreCase {
  const char* name;
  std::vector<Book> books;
  std::string query;
  std::vector<SearchResult> expected;  // in canonical order: score, then id
};

class ScoreTest : public testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreTest, ScoresAndOrders) {
  StatePtr state = stateOf(GetParam().books);
  std::vector<SearchResult> results = searchFor(state, GetParam().query);
  for (size_t i = 1; i < results.size(); ++i) EXPECT_GE(results[i - 1].score, results[i].score);
  EXPECT_EQ(canonical(results), GetParam().expected);
  EXPECT_EQ(canonical(results), canonical(literalSearch(*state, parseSearchQuery(GetParam().query))));
}

Book fullBook() {
  Book book;
  book.Id = "dune";
  book.Title = "Dune";
  book.Author = "Frank Herbert";
  book.Publisher = "Chilton Books";
  book.Year = "1965";
  book.Isbn = "978-0-441-17271-9";
  book.Scannable = "9780441172719";
  book.Location = "Shelf 19";
  return book;
}

Book withAuthor(Book book, std::string author) {
  book.Author = std::move(author);
  return book;
}

Book withLocation(Book book, std::string location) {
  book.Location = std::move(location);
  return book;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScoreTest,
    testing::Values(
        ScoreCase{"NonOverlapping", {titled("1", "aaaa")}, "aa", {{"1", 2}}},
        ScoreCase{"RepeatedTermCountsTwice", {titled("1", "x y x")}, "x x", {{"1", 4}}},
        ScoreCase{"SingleTerm", {titled("1", "x y x")}, "x", {{"1", 2}}},
        ScoreCase{"UnprefixedCountsEveryField", {withAuthor(titled("1", "ring ring"), "Ring Bearer")}, "ring", {{"1", 3}}},
        ScoreCase{"PrefixedCountsOneField", {withAuthor(titled("1", "ring ring"), "Ring Bearer")}, "title:ring", {{"1", 2}}},
        ScoreCase{"PrefixAndValueInAnyCase", {withAuthor(titled("1", "ring ring"), "Ring Bearer")}, "TITLE:RING", {{"1", 2}}},
        // Every field's characters plus one: 4+1 13+1 13+1 4+1 17+1 13+1 8+1.
        ScoreCase{"EmptyQueryKeepsAll", {fullBook(), titled("short", "ab")}, "", {{"dune", 79}, {"short", 9}}},
        ScoreCase{"SpacesOnlyQuery", {fullBook(), titled("short", "ab")}, "   ", {{"dune", 79}, {"short", 9}}},
        ScoreCase{"PrefixWithoutValue", {titled("1", "école"), titled("2", "")}, "title:", {{"1", 6}, {"2", 1}}},
        ScoreCase{"EmptyValueCountsCharactersNotBytes", {titled("1", "мир")}, "title:", {{"1", 4}}},
        ScoreCase{"UnknownPrefixIsPartOfTerm", {withLocation(titled("1", "foo bar"), "room foo:bar")}, "foo:bar", {{"1", 1}}},
        ScoreCase{"ColonsAfterPrefixInValue", {titled("1", "a:b"), withLocation(titled("2", ""), "a:b")}, "title:a:b", {{"1", 1}}},
        ScoreCase{"TabIsPartOfTerm", {titled("1", "a\tb"), titled("2", "a b")}, "a\tb", {{"1", 1}}},
        ScoreCase{"YearPrefix", {fullBook()}, "year:19", {{"dune", 1}}},
        ScoreCase{"IsbnHyphensCompareAsTheyAre", {fullBook()}, "isbn:9780441", {}},
        ScoreCase{"TwoTermsAdd", {fullBook()}, "dune herbert", {{"dune", 2}}},
        ScoreCase{"UpperQueryFindsLower", {titled("1", "L'école des femmes")}, "ÉCOLE", {{"1", 1}}},
        ScoreCase{"LowerQueryFindsUpper", {titled("1", "L'ÉCOLE DES FEMMES")}, "école", {{"1", 1}}},
        ScoreCase{"AccentsAreNotFolded", {titled("1", "ecole")}, "école", {}},
        ScoreCase{"Greek", {titled("1", "Οδύσσεια"), titled("2", "Ιλιάδα")}, "ΟΔΎΣΣΕΙΑ", {{"1", 1}}},
        ScoreCase{"Cyrillic", {withAuthor(titled("1", "Война и мир"), "Лев Толстой")}, "ВОЙНА author:толстой", {{"1", 2}}},
        ScoreCase{"DottedCapitalI", {titled("1", "İSTANBUL")}, "istanbul", {{"1", 1}}},
        ScoreCase{"IdIsNeverMatched", {titled("b42", "something")}, "b42", {}},
        ScoreCase{"NoMatchNotListed", {titled("1", "dune"), titled("2", "emma")}, "emma", {{"2", 1}}},
        ScoreCase{"NoBooks", {}, "", {}},
        // An occurrence lies within one field: not across two fields of a book, nor two books.
        ScoreCase{"NotAcrossFields", {withAuthor(titled("1", "ab"), "cd")}, "bc", {}},
        ScoreCase{"NotAcrossBooksForward", {titled("1", "a"), titled("2", "b")}, "ab", {}},
        ScoreCase{"NotAcrossBooksBackward", {titled("1", "a"), titled("2", "b")}, "ba", {}},
        // A hit that starts in one book and runs into the next must not hide a hit one byte later;
        // the two rows put the books in both orders.
        ScoreCase{"CrossingHitDoesNotHideNext", {titled("1", "a"), titled("2", "aa")}, "title:aa", {{"2", 1}}},
        ScoreCase{"CrossingHitDoesNotHideNextSwapped", {titled("1", "aa"), titled("2", "a")}, "title:aa", {{"1", 1}}},
        ScoreCase{"MalformedField", {titled("1", "\xC3(\xC3"), titled("2", "\xE2\x82" "A")}, "\xC3", {{"1", 2}}},
        ScoreCase{"MalformedFieldLowerCased", {titled("1", "\xE2\x82" "A")}, "a", {{"1", 1}}},
        ScoreCase{"MalformedFieldCharacters", {titled("1", "\xE2\x82" "A\xC3(")}, "title:", {{"1", 5}}},
        ScoreCase{"MalformedQueryFindsNothingElse", {titled("1", "école")}, "\xFF", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The index gives exactly the literal scores on random catalogues and queries built from pieces that
// provoke the edge cases: prefixes, colons, spaces, repeated letters, case pairs, malformed bytes.
std::string randomText(std::mt19937& random, int maxPieces) {
  static const std::vector<std::string> PIECES = {
      "a", "a", "b", "A", "ab", "aa", " ", " ", ":", "é", "É", "σ", "Σ", "İ", "i", "\t", "\xC3", "\x80", "\xFF",
      "\xE2\x82", "title:", "AUTHOR:", "year:", "x:", "мир", "МИР"};
  std::string text;
  int pieces = static_cast<int>(random() % static_cast<unsigned>(maxPieces + 1));
  for (int i = 0; i < pieces; ++i) text += PIECES[random() % PIECES.size()];
  return text;
}

StatePtr randomState(std::mt19937& random, size_t books, int maxPieces) {
  auto state = std::make_shared<State>();
  for (size_t i = 0; i < books; ++i) {
    Book book;
    book.Id = "id" + std::to_string(i) + randomText(random, 2);
    book.Title = randomText(random, maxPieces);
    book.Author = randomText(random, maxPieces);
    book.Publisher = randomText(random, maxPieces);
    book.Year = randomText(random, 2);
    book.Isbn = randomText(random, 2);
    book.Scannable = randomText(random, 2);
    book.Location = randomText(random, maxPieces);
    state->Books[book.Id] = book;
  }
  return state;
}

TEST(SearchIndexTest, EqualsLiteralScoringOnRandomWorkloads) {
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    StatePtr state = randomState(random, random() % 40, 8);
    SearchIndex index(state);
    for (int q = 0; q < 10; ++q) {
      std::vector<SearchQueryPart> parts = parseSearchQuery(randomText(random, 5));
      ASSERT_EQ(canonical(index.search(parts)), canonical(literalSearch(*state, parts))) << round << " " << q;
    }
  }
}

// Large enough to be scored in two halves on two threads; the halves must join seamlessly.
TEST(SearchIndexTest, EqualsLiteralScoringOnLargeCatalogue) {
  std::mt19937 random(99);
  StatePtr state = randomState(random, 25'000, 4);
  SearchIndex index(state);
  ASSERT_EQ(index.bookCount(), state->Books.size());
  for (std::string query : {"a", "aa b", "title:", "", "É:", "author:a year:", "\xC3"}) {
    std::vector<SearchQueryPart> parts = parseSearchQuery(query);
    EXPECT_EQ(canonical(index.search(parts)), canonical(literalSearch(*state, parts))) << query;
  }
}

// Whole counts are added per field: once a score passes 2^24, adding hit by hit would round away.
TEST(SearchIndexTest, LargeScoresRoundAsLiteralScoring) {
  auto state = std::make_shared<State>();
  Book book = titled("big", std::string(1 << 23, 'a'));
  book.Author = std::string(1 << 22, 'a');
  state->Books[book.Id] = book;
  state->Books["other"] = titled("other", "a");
  const std::vector<SearchQueryPart> parts = parseSearchQuery("a a a");
  SearchIndex index(state);
  EXPECT_EQ(canonical(index.search(parts)), canonical(literalSearch(*state, parts)));
}

TEST(SearchIndexTest, NullStateIsEmptyCatalogue) {
  SearchIndex index(nullptr);
  EXPECT_EQ(index.bookCount(), 0u);
  EXPECT_TRUE(index.search(parseSearchQuery("")).empty());
}

}  // namespace
}  // namespace varbo
