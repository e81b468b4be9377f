/*
 * Checks the search index in two ways: against scores written by hand in tables, and against the
 * slow scorers of literal_search.h on random and very large catalogues. Books are put into a
 * state, an index is built over it, and the parsed query goes to the index and the slow scorer
 * alike. As both sides share the parser, only the hand-written scores can show a query that is
 * parsed wrongly. Lists are put in canonical order before they are compared, so the order among
 * equal scores is left open.
 */
#include "search/search_index.h"

#include <gtest/gtest.h>

#include <random>

#include "search/search_query.h"
#include "literal_search.h"

namespace varbo {
namespace {

using literal::canonical;
using literal::literalForgivingSearch;
using literal::literalSearch;

// The other fields stay empty, and rows count on that: under an empty query the title "ab" gives
// 2+1 and each of the six empty fields gives 1, which makes the 9 expected for the book "short".
Book titled(std::string id, std::string title) {
  Book book;
  book.Id = std::move(id);
  book.Title = std::move(title);
  return book;
}

// Books are keyed by their Id, so of two books in one row with the same Id only the later would
// remain.
StatePtr stateOf(const std::vector<Book>& books) {
  auto state = std::make_shared<State>();
  for (const Book& book : books) state->Books[book.Id] = book;
  return state;
}

// The index is gone once this returns, while the results are still read; the caller therefore
// keeps the state, whose keys the ids refer to, for as long as it uses them.
std::vector<SearchResult> searchFor(const StatePtr& state, std::string_view query) {
  SearchIndex index(state);
  return index.search(parseSearchQuery(query));
}

struct ScoreCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and made of
  // letters and digits.
  const char* name;
  std::vector<Book> books;
  // As a user would type it, with prefixes and quotes; the test parses it.
  std::string query;
  std::vector<SearchResult> expected;  // in canonical order: score, then id
  // Whether the plain count of the parsed parts' occurrences in the lower-cased fields gives the
  // same: so for plain terms and phrases on text without accents; not where folding, ISBNs or years
  // find more.
  bool plainCount = true;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const ScoreCase& scoreCase, std::ostream* out) { *out << scoreCase.name; }

// Holds nothing itself: both suites below feed their rows through the one test body, so a new case
// needs only a new row.
class ScoreTest : public testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreTest, ScoresAndOrders) {
  StatePtr state = stateOf(GetParam().books);
  std::vector<SearchResult> results = searchFor(state, GetParam().query);
  // The order has to be checked on the raw results, since canonical() sorts them again and would
  // hide a wrong one. Starting at 1 lets empty lists and lists of one pass through.
  for (size_t i = 1; i < results.size(); ++i) EXPECT_GE(results[i - 1].score, results[i].score);
  EXPECT_EQ(canonical(results), GetParam().expected);
  const std::vector<SearchQueryPart> parts = parseSearchQuery(GetParam().query);
  // Holds for every row, plain or not, so the expected scores written by hand also check the slow
  // scorer.
  EXPECT_EQ(canonical(results), canonical(literalForgivingSearch(*state, parts)));
  if (GetParam().plainCount) {
    EXPECT_EQ(canonical(results), canonical(literalSearch(*state, parts)));
  } else {
    // A row marked false must really need the forgiving rules. For "cafe" the plain count lists no
    // book where the index lists two; were the two lists equal, the mark would be wrong and the
    // row would prove nothing about folding, ISBNs or years.
    EXPECT_NE(canonical(results), canonical(literalSearch(*state, parts)));
  }
}

// The values overlap on purpose. The scannable code has the ISBN's digits without hyphens, so the
// bare number scores 2 and the same number after "isbn:" scores 1. "19" also stands in the
// scannable code and the location, so "year:19" scores 1 only if the prefix keeps those fields
// out.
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

// Like the helpers after it, takes the book by value and returns the changed copy, so calls can be
// nested and the shared constants below stay as they are.
Book withAuthor(Book book, std::string author) {
  book.Author = std::move(author);
  return book;
}

Book withLocation(Book book, std::string location) {
  book.Location = std::move(location);
  return book;
}

Book withIsbn(Book book, std::string isbn) {
  book.Isbn = std::move(isbn);
  return book;
}

// The year is free text, which lets rows hold " 1905 ", which a range accepts despite its spaces,
// and "c. 1905", which it does not.
Book withYear(Book book, std::string year) {
  book.Year = std::move(year);
  return book;
}

const Book MARQUEZ = withAuthor(titled("marquez", "Cien años de soledad"), "Gabriel García Márquez");
const Book MANN = withAuthor(titled("mann", "Der Zauberberg"), "Thomas Mann");
// Has both words but never in the order "thomas mann", so a phrase must miss it while single words
// find it. In "mann year:1900..1930" it gets 2 from title and author with the year 1950 outside
// the range, level with MANN's one word and one year.
const Book MANN_REVERSED = withAuthor(titled("reversed", "Mann"), "Mann, Thomas");

// What the plain count of occurrences in the lower-cased fields would not find: accents folded,
// ISBNs without their hyphens, phrases, years as numbers.
INSTANTIATE_TEST_SUITE_P(
    Forgiving, ScoreTest,
    testing::Values(
        ScoreCase{"UnaccentedFindsAccented", {MARQUEZ}, "marquez", {{"marquez", 1}}, false},
        ScoreCase{"UnaccentedFindsAccentedInAnyCase", {MARQUEZ}, "GARCIA author:MARQUEZ", {{"marquez", 2}}, false},
        ScoreCase{"Cafe", {titled("1", "Café de Flore"), titled("2", "CAFÉ")}, "cafe", {{"1", 1}, {"2", 1}}, false},
        ScoreCase{"SharpS", {titled("1", "Die Straße"), titled("2", "STRAẞE")}, "strasse", {{"1", 1}, {"2", 1}}, false},
        ScoreCase{"Caron", {withAuthor(titled("1", "R.U.R."), "Karel Čapek")}, "capek", {{"1", 1}}, false},
        ScoreCase{"StrokedLetters", {titled("1", "Łódź nocą"), withAuthor(titled("2", "x"), "Søren")}, "lodz soren",
                  {{"1", 1}, {"2", 1}}, false},
        ScoreCase{"DecomposedAccents", {titled("1", "Márquez")}, "marquez", {{"1", 1}}, false},
        ScoreCase{"NoTonosNoBreve", {titled("1", "Οδύσσεια"), titled("2", "Война и мир")}, "οδυσσεια воина",
                  {{"1", 1}, {"2", 1}}, false},
        // A folded match counts as any other occurrence.
        ScoreCase{"FoldedCountsEveryOccurrence", {titled("1", "García, Garcia, GARCÍA")}, "garcia", {{"1", 3}}, false},
        // Both ways: the term with the accent finds only the accented title, the one without finds both.
        ScoreCase{"AccentedTermStaysExact", {titled("1", "Café"), titled("2", "Cafe")}, "café cafe",
                  {{"1", 2}, {"2", 1}}, false},
        ScoreCase{"IsbnWithoutHyphensFindsHyphenated", {fullBook()}, "isbn:9780441172719", {{"dune", 1}}, false},
        ScoreCase{"IsbnWithHyphensFindsPlain", {withIsbn(fullBook(), "9780441172719")}, "isbn:978-0-441-17271-9",
                  {{"dune", 1}}, false},
        ScoreCase{"IsbnInEveryField", {fullBook()}, "9780441172719", {{"dune", 2}}, false},
        ScoreCase{"IsbnTenWithX", {withIsbn(titled("1", "x"), "0-8044-2957-X")}, "isbn:080442957x", {{"1", 1}}, false},
        ScoreCase{"IsbnStoredWithSpaces", {withIsbn(titled("1", "x"), "978 0 441 17271 9")}, "isbn:978-0441172719",
                  {{"1", 1}}, false},
        ScoreCase{"IsbnQuotedWithSpaces", {fullBook()}, "\"978 0 441 17271 9\"", {{"dune", 2}}, false},
        ScoreCase{"PrefixedPhrase", {MANN, MANN_REVERSED}, "author:\"thomas mann\"", {{"mann", 1}}},
        ScoreCase{"Phrase", {MANN, MANN_REVERSED}, "\"Thomas Mann\"", {{"mann", 1}}},
        ScoreCase{"PhraseUnclosed", {MANN, MANN_REVERSED}, "author:\"thomas mann", {{"mann", 1}}},
        ScoreCase{"PhraseFolded", {MARQUEZ}, "author:\"garcia marquez\"", {{"marquez", 1}}, false},
        ScoreCase{"PhraseAndTerm", {MANN, MANN_REVERSED}, "\"thomas mann\" mann", {{"mann", 2}, {"reversed", 2}}},
        ScoreCase{"YearRange",
                  {withYear(titled("a", "x"), "1899"), withYear(titled("b", "x"), "1900"),
                   withYear(titled("c", "x"), " 1905 "), withYear(titled("d", "x"), "1910"),
                   withYear(titled("e", "x"), "1911"), withYear(titled("f", "x"), "c. 1905"),
                   withYear(titled("g", "x"), "")},
                  "year:1900..1910", {{"b", 1}, {"c", 1}, {"d", 1}}, false},
        ScoreCase{"YearRangeReversed", {withYear(titled("a", "x"), "1905"), withYear(titled("b", "x"), "1950")},
                  "year:1910..1900", {{"a", 1}}, false},
        ScoreCase{"YearAfter", {withYear(titled("a", "x"), "2000"), withYear(titled("b", "x"), "2001"),
                  withYear(titled("c", "x"), "2001?")}, "year:>2000", {{"b", 1}}, false},
        ScoreCase{"YearBefore", {withYear(titled("a", "x"), "1949"), withYear(titled("b", "x"), "1950"),
                  withYear(titled("c", "x"), "0800")}, "year:<1950", {{"a", 1}, {"c", 1}}, false},
        ScoreCase{"YearBounds", {withYear(titled("a", "x"), "1949"), withYear(titled("b", "x"), "1950")},
                  "year:>=1950 year:<=1949", {{"a", 1}, {"b", 1}}, false},
        // A range adds to the other terms as an occurrence would: matches of both come first.
        ScoreCase{"YearRangeRanksWithTerms",
                  {withYear(MANN, "1924"), withYear(MANN_REVERSED, "1950"), withYear(MARQUEZ, "1905")},
                  "mann year:1900..1930", {{"mann", 2}, {"reversed", 2}, {"marquez", 1}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows leave plainCount at true, so the index, the forgiving scorer and the plain scorer
// must all agree on them. Occurrences do not overlap ("aa" is in "aaaa" twice, not three times),
// and a repeated term counts again: "x x" on "x y x" gives 2+2. An ill-formed piece counts as one
// character, so "\xE2\x82", "A", "\xC3" and "(" plus one make 5. The literal is split before "A"
// because the hex escape would otherwise take the A as another digit.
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
// provoke the edge cases: prefixes, colons, spaces, repeated letters, case pairs, malformed bytes,
// accents precomposed and decomposed, quotes, ISBNs with and without hyphens, year ranges.
const std::vector<std::string> PLAIN_PIECES = {
    "a", "a", "b", "A", "ab", "aa", " ", " ", ":", "σ", "Σ", "İ", "i", "\t", "\xC3", "\xFF",
    "\xE2\x82", "title:", "AUTHOR:", "year:", "x:", "мир", "МИР", "e", "c", "1", "7", "-"};
const std::vector<std::string> ACCENTED_PIECES = {
    "é", "É", "e\u0301", "\u0301", "ß", "ẞ", "ss", "Č", "ø", "Ł", "й", "ǿ", "\u0958", "가", "\u212B", "\"",
    "978-0", "441172719", " 9", "..", ">", "<", "19", "1900", "1910", "year:1900..1910", "year:>1905",
    "\x80"};  // after "\xC3" or "\xE2\x82" it completes "À" or "€"

// Joins pieces drawn at random; maxPieces limits their number, not the bytes.
std::string randomText(std::mt19937& random, int maxPieces, bool accents) {
  std::string text;
  // The remainder runs from 0 to maxPieces inclusive, so empty fields and empty queries come up
  // too.
  int pieces = static_cast<int>(random() % static_cast<unsigned>(maxPieces + 1));
  for (int i = 0; i < pieces; ++i) {
    // About one piece in three is accented. Without accents the second draw is skipped, so the
    // same seed gives a different sequence in the two modes.
    const bool accented = accents && random() % 3 == 0;
    const std::vector<std::string>& from = accented ? ACCENTED_PIECES : PLAIN_PIECES;
    // A piece listed twice, such as "a" or the space, is drawn twice as often.
    text += from[random() % from.size()];
  }
  return text;
}

// ISBN-shaped text over two digits, with hyphens and spaces here and there, so that ISBN terms
// often match fields (and often almost do).
std::string randomIsbn(std::mt19937& random) {
  std::string text;
  // The two lengths that count as an ISBN. With the separators dropped, a ten-digit term can also
  // be found inside a thirteen-digit field.
  const size_t digits = random() % 2 == 0 ? 10 : 13;
  for (size_t i = 0; i < digits; ++i) {
    // With only "1" and "2" there are 1024 different ten-digit texts, few enough for terms and
    // fields to meet by chance.
    text += static_cast<char>('1' + random() % 2);
    // A separator can follow the last digit too, so fields and terms may end in a hyphen or a
    // space.
    if (random() % 4 == 0) text += random() % 2 == 0 ? "-" : " ";
  }
  return text;
}

std::string randomYear(std::mt19937& random) {
  // Chosen around the ranges in randomQuery: "1900" and " 1910 " lie on the bounds of 1900..1910,
  // "1899" and "1911" just outside, and the last three are not whole numbers, so no range may
  // match them.
  static const std::vector<std::string> YEARS = {"1899", "1900",    "1905", " 1910 ", "1911",
                                                 "2001", "c. 1905", "",     "19x"};
  return YEARS[random() % YEARS.size()];
}

StatePtr randomState(std::mt19937& random, size_t books, int maxPieces, bool accents) {
  auto state = std::make_shared<State>();
  for (size_t i = 0; i < books; ++i) {
    Book book;
    // The random tail puts searchable text into the ids, so an index that matched ids would score
    // differently. The tail may begin with a digit, so "id1" plus "1" equals "id11" and the later
    // book replaces the earlier: the state can hold fewer books than asked for.
    book.Id = "id" + std::to_string(i) + randomText(random, 2, false);
    book.Title = randomText(random, maxPieces, accents);
    book.Author = randomText(random, maxPieces, accents);
    book.Publisher = randomText(random, maxPieces, accents);
    // Half the years are real ones in accented mode. In plain mode the condition stops at accents,
    // and the field gets plain pieces only.
    book.Year = accents && random() % 2 == 0 ? randomYear(random) : randomText(random, 2, accents);
    book.Isbn = accents && random() % 2 == 0 ? randomIsbn(random) : randomText(random, 2, accents);
    book.Scannable = randomText(random, 2, accents);
    // An ISBN sometimes stands in the location, so that a term without a prefix has to find it
    // outside the ISBN field.
    book.Location = accents && random() % 4 == 0 ? randomIsbn(random) : randomText(random, maxPieces, accents);
    state->Books[book.Id] = book;
  }
  return state;
}

std::string randomQuery(std::mt19937& random, bool forgiving) {
  // Plain queries are always loose pieces; forgiving ones are so two times in three, and otherwise
  // start with a form that loose pieces would seldom build.
  if (!forgiving || random() % 3 != 0) return randomText(random, 5, forgiving);
  // The year forms end in a space, so the text added after them starts a new term and leaves the
  // range whole.
  static const std::vector<std::string> FORMS = {"isbn:", "", "\"", "year:1900..1910 ", "year:<1906 ", "year:>=1910 "};
  const std::string& form = FORMS[random() % FORMS.size()];
  // The quote is never closed, and an unclosed phrase runs to the end of the query, so an ISBN
  // with spaces stays one value. After "isbn:" or nothing, a space splits the number into several
  // terms.
  return form + (form == "\"" || form == "" || form == "isbn:" ? randomIsbn(random) : randomText(random, 3, true));
}

TEST(SearchIndexTest, EqualsLiteralScoringOnRandomWorkloads) {
  // The fixed seed makes a failure repeatable. The generator's numbers are set by the C++ standard
  // and are reduced with a plain remainder, since the standard distributions may differ between
  // libraries.
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    // From 0 to 39 books, so an empty catalogue can come up as well.
    StatePtr state = randomState(random, random() % 40, 8, true);
    SearchIndex index(state);
    // Ten queries share one index, so anything a search left behind in it would upset the ones
    // that follow.
    for (int q = 0; q < 10; ++q) {
      std::vector<SearchQueryPart> parts = parseSearchQuery(randomQuery(random, true));
      // Stops at the first difference and prints the round and query number, which with the seed
      // lead back to the failing case.
      ASSERT_EQ(canonical(index.search(parts)), canonical(literalForgivingSearch(*state, parts))) << round << " " << q;
    }
  }
}

// Plain terms on text without accents: exactly the plain count of occurrences in the lower-cased
// fields, as before the search forgave anything.
TEST(SearchIndexTest, PlainQueriesOnPlainTextEqualPlainCounting) {
  std::mt19937 random(1965);
  for (int round = 0; round < 300; ++round) {
    StatePtr state = randomState(random, random() % 40, 8, false);
    SearchIndex index(state);
    for (int q = 0; q < 10; ++q) {
      // At most five plain pieces, each with one digit at most, so no value reaches the ten digits
      // of an ISBN, and no plain piece holds "..", "<", ">" or a quote. That is why the plain
      // scorer must agree exactly.
      std::vector<SearchQueryPart> parts = parseSearchQuery(randomQuery(random, false));
      ASSERT_EQ(canonical(index.search(parts)), canonical(literalSearch(*state, parts))) << round << " " << q;
    }
  }
}

// Large enough to be scored in two halves on two threads; the halves must join seamlessly.
TEST(SearchIndexTest, EqualsLiteralScoringOnLargeCatalogue) {
  std::mt19937 random(99);
  StatePtr state = randomState(random, 25'000, 4, true);
  SearchIndex index(state);
  // Compared with the map's size and not with 25,000, because books whose random ids coincide are
  // stored once.
  ASSERT_EQ(index.bookCount(), state->Books.size());
  // Covers each kind of term: plain, repeated, empty, accented, malformed, a range, a phrase, and
  // a number shaped like those of randomIsbn.
  for (std::string query : {"a", "aa b", "title:", "", "É:", "author:a year:", "\xC3", "e ss", "é", "year:1900..1910",
                            "\"a b\"", "1212121212"}) {
    std::vector<SearchQueryPart> parts = parseSearchQuery(query);
    EXPECT_EQ(canonical(index.search(parts)), canonical(literalForgivingSearch(*state, parts))) << query;
  }
}

// Whole counts are added per field: once a score passes 2^24, adding hit by hit would round away.
TEST(SearchIndexTest, LargeScoresRoundAsLiteralScoring) {
  auto state = std::make_shared<State>();
  // Each "a" adds 2^23 from the title and 2^22 from the author, 12,582,912 in all, and three of
  // them make 37,748,736. Sums of such multiples of 2^22 are exact in a float, whereas adding 1 at
  // a time would stick at 2^24 = 16,777,216.
  Book book = titled("big", std::string(1 << 23, 'a'));
  book.Author = std::string(1 << 22, 'a');
  state->Books[book.Id] = book;
  // A small score beside the huge one: this book must still come out at exactly 3.
  state->Books["other"] = titled("other", "a");
  const std::vector<SearchQueryPart> parts = parseSearchQuery("a a a");
  SearchIndex index(state);
  EXPECT_EQ(canonical(index.search(parts)), canonical(literalSearch(*state, parts)));
}

TEST(SearchIndexTest, NullStateIsEmptyCatalogue) {
  SearchIndex index(nullptr);
  EXPECT_EQ(index.bookCount(), 0u);
  // An empty query lists every book there is, since even an empty field adds 1, so an empty result
  // shows that there are none.
  EXPECT_TRUE(index.search(parseSearchQuery("")).empty());
}

}  // namespace
}  // namespace varbo
