/*
 * Pins down how a query text becomes search terms, using tables of named cases. parseSearchQuery
 * splits the text at spaces into parts, each a field and a lower-cased value; classifySearchPart
 * then takes one such part and decides whether it is matched folded, exactly, as an ISBN or as a
 * range of years. Neither step reports an error: an unknown prefix or an incomplete range is kept
 * as ordinary text. parseYearNumber, tested directly at the end, answers -1 for anything but a
 * plain whole number.
 */
#include "search/search_query.h"

#include <gtest/gtest.h>

namespace varbo {
namespace {

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores and no duplicates. Parts are compared as a whole vector, so order and number matter:
// "x x" must give two parts.
struct QueryCase {
  const char* name;
  std::string query;
  std::vector<SearchQueryPart> parts;
};

class ParseSearchQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseSearchQueryTest, MakesParts) { EXPECT_EQ(parseSearchQuery(GetParam().query), GetParam().parts); }

// A prefix counts only when a known field name, in upper or lower case, stands directly before the
// first colon. A quote opens a phrase only at the start of a value: in foo:"a b" the prefix is
// unknown, so the quote lies inside a term and the space still splits it into foo:"a and b".
// Literals such as "\xFF" "A" are cut in two because the hexadecimal escape would otherwise
// swallow the A as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSearchQueryTest,
    testing::Values(
        QueryCase{"Empty", "", {{SEARCH_ALL, ""}}},
        QueryCase{"SpacesOnly", "    ", {{SEARCH_ALL, ""}}},
        QueryCase{"OneTerm", "Tolkien", {{SEARCH_ALL, "tolkien"}}},
        QueryCase{"SpacesAroundAndBetween", "  lord   of rings ", {{SEARCH_ALL, "lord"}, {SEARCH_ALL, "of"}, {SEARCH_ALL, "rings"}}},
        QueryCase{"RepeatedTerm", "x x", {{SEARCH_ALL, "x"}, {SEARCH_ALL, "x"}}},
        QueryCase{"EveryPrefix",
                  "title:a author:b publisher:c year:d isbn:e scannable:f location:g",
                  {{SEARCH_TITLE, "a"}, {SEARCH_AUTHOR, "b"}, {SEARCH_PUBLISHER, "c"}, {SEARCH_YEAR, "d"},
                   {SEARCH_ISBN, "e"}, {SEARCH_SCANNABLE, "f"}, {SEARCH_LOCATION, "g"}}},
        QueryCase{"PrefixInAnyCase", "Title:Dune AUTHOR:Herbert iSbN:978", {{SEARCH_TITLE, "dune"}, {SEARCH_AUTHOR, "herbert"}, {SEARCH_ISBN, "978"}}},
        // İ lower-cases to a plain i, so this is the title prefix too.
        QueryCase{"PrefixThroughUnicodeLowering", "TİTLE:x", {{SEARCH_TITLE, "x"}}},
        QueryCase{"PrefixWithoutValue", "title:", {{SEARCH_TITLE, ""}}},
        QueryCase{"UnknownPrefix", "foo:bar", {{SEARCH_ALL, "foo:bar"}}},
        QueryCase{"FurtherColonsBelongToValue", "title:a:b", {{SEARCH_TITLE, "a:b"}}},
        QueryCase{"PrefixWordAlone", "title", {{SEARCH_ALL, "title"}}},
        QueryCase{"PrefixWordLonger", "titles:x", {{SEARCH_ALL, "titles:x"}}},
        QueryCase{"ColonFirst", ":title", {{SEARCH_ALL, ":title"}}},
        QueryCase{"TabDoesNotSeparate", "a\tb", {{SEARCH_ALL, "a\tb"}}},
        QueryCase{"OtherWhiteSpaceDoesNotSeparate", "a\u00A0b\nc", {{SEARCH_ALL, "a\u00A0b\nc"}}},
        QueryCase{"PrefixBeforeTab", "title:\tx", {{SEARCH_TITLE, "\tx"}}},
        QueryCase{"NonAscii", "ÉCOLE author:ТОЛСТОЙ", {{SEARCH_ALL, "école"}, {SEARCH_AUTHOR, "толстой"}}},
        QueryCase{"Malformed", "\xC3 TITLE:\xFF" "A", {{SEARCH_ALL, "\xC3"}, {SEARCH_TITLE, "\xFF" "a"}}},
        // Quotes around a value make it one term; elsewhere a quote is an ordinary character.
        QueryCase{"Phrase", "\"Thomas  Mann\" x", {{SEARCH_ALL, "thomas  mann"}, {SEARCH_ALL, "x"}}},
        QueryCase{"PrefixedPhrase", "author:\"thomas mann\"", {{SEARCH_AUTHOR, "thomas mann"}}},
        QueryCase{"PhraseUnclosed", "title:\"the magic mountain", {{SEARCH_TITLE, "the magic mountain"}}},
        QueryCase{"PhraseEmpty", "title:\"\" \"\"", {{SEARCH_TITLE, ""}, {SEARCH_ALL, ""}}},
        QueryCase{"PhraseEndsAtClosingQuote", "\"a b\"c d",
                  {{SEARCH_ALL, "a b"}, {SEARCH_ALL, "c"}, {SEARCH_ALL, "d"}}},
        QueryCase{"PhraseKeepsPrefixWords", "\"title:x y\"", {{SEARCH_ALL, "title:x y"}}},
        QueryCase{"QuoteInsideTerm", "o\"brien foo:\"a b\"",
                  {{SEARCH_ALL, "o\"brien"}, {SEARCH_ALL, "foo:\"a"}, {SEARCH_ALL, "b\""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the YEARS cases spell out the term's last two values, the first and last year, both
// inclusive; the others leave them at their defaults.
struct TermCase {
  const char* name;
  SearchQueryPart part;
  SearchTerm term;
};

class ClassifySearchPartTest : public testing::TestWithParam<TermCase> {};

TEST_P(ClassifySearchPartTest, DecidesHowToMatch) { EXPECT_EQ(classifySearchPart(GetParam().part), GetParam().term); }

// Upper end of a range without one, the largest number of nine digits: ">2000" becomes 2001 to
// 999999999.
constexpr int64_t MAX_YEAR = 999'999'999;

// An ISBN is recognised with or without its prefix once spaces and hyphens are gone and ten or
// thirteen characters remain, with x allowed only in tenth place: "0 8044 2957 x" gives
// 080442957x, but 08044295x7 has its x in ninth place. Because year bounds are inclusive, "<1950"
// ends at 1949. Text that is no complete range stays unchanged and is matched folded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifySearchPartTest,
    testing::Values(
        TermCase{"Plain", {SEARCH_ALL, "marquez"}, {SEARCH_ALL, SearchMatch::FOLDED, "marquez"}},
        TermCase{"Empty", {SEARCH_TITLE, ""}, {SEARCH_TITLE, SearchMatch::FOLDED, ""}},
        TermCase{"Accented", {SEARCH_AUTHOR, "márquez"}, {SEARCH_AUTHOR, SearchMatch::EXACT, "márquez"}},
        TermCase{"SharpS", {SEARCH_ALL, "straße"}, {SEARCH_ALL, SearchMatch::EXACT, "straße"}},
        TermCase{"DecomposedAccent", {SEARCH_ALL, "e\u0301"}, {SEARCH_ALL, SearchMatch::EXACT, "e\u0301"}},
        TermCase{"OtherScriptsArePlain", {SEARCH_ALL, "мир 東京 가"}, {SEARCH_ALL, SearchMatch::FOLDED, "мир 東京 가"}},
        TermCase{"MalformedIsPlain", {SEARCH_ALL, "\xC3"}, {SEARCH_ALL, SearchMatch::FOLDED, "\xC3"}},
        TermCase{"Isbn13", {SEARCH_ISBN, "978-0-441-17271-9"}, {SEARCH_ISBN, SearchMatch::ISBN, "9780441172719"}},
        TermCase{"Isbn13Plain", {SEARCH_ALL, "9780441172719"}, {SEARCH_ALL, SearchMatch::ISBN, "9780441172719"}},
        TermCase{"Isbn10WithX", {SEARCH_ALL, "0 8044 2957 x"}, {SEARCH_ALL, SearchMatch::ISBN, "080442957x"}},
        TermCase{"IsbnXOnlyLast", {SEARCH_ALL, "08044295x7"}, {SEARCH_ALL, SearchMatch::FOLDED, "08044295x7"}},
        TermCase{"TooShortForIsbn", {SEARCH_ISBN, "978-0441"}, {SEARCH_ISBN, SearchMatch::FOLDED, "978-0441"}},
        TermCase{"ElevenDigits", {SEARCH_ALL, "97804411727"}, {SEARCH_ALL, SearchMatch::FOLDED, "97804411727"}},
        TermCase{"YearRange", {SEARCH_YEAR, "1900..1910"}, {SEARCH_YEAR, SearchMatch::YEARS, "", 1900, 1910}},
        TermCase{"YearRangeReversed", {SEARCH_YEAR, "1910..1900"}, {SEARCH_YEAR, SearchMatch::YEARS, "", 1900, 1910}},
        TermCase{"YearAfter", {SEARCH_YEAR, ">2000"}, {SEARCH_YEAR, SearchMatch::YEARS, "", 2001, MAX_YEAR}},
        TermCase{"YearBefore", {SEARCH_YEAR, "<1950"}, {SEARCH_YEAR, SearchMatch::YEARS, "", 0, 1949}},
        TermCase{"YearFrom", {SEARCH_YEAR, ">=2000"}, {SEARCH_YEAR, SearchMatch::YEARS, "", 2000, MAX_YEAR}},
        TermCase{"YearUntil", {SEARCH_YEAR, "<=1950"}, {SEARCH_YEAR, SearchMatch::YEARS, "", 0, 1950}},
        TermCase{"RangeNeedsYearPrefix", {SEARCH_ALL, "1900..1910"}, {SEARCH_ALL, SearchMatch::FOLDED, "1900..1910"}},
        TermCase{"RangeNeedsBothEnds", {SEARCH_YEAR, "1900.."}, {SEARCH_YEAR, SearchMatch::FOLDED, "1900.."}},
        TermCase{"RangeNeedsNumbers", {SEARCH_YEAR, ">abc"}, {SEARCH_YEAR, SearchMatch::FOLDED, ">abc"}},
        TermCase{"RangeTooLong", {SEARCH_YEAR, ">1234567890"}, {SEARCH_YEAR, SearchMatch::FOLDED, ">1234567890"}}),
    [](const auto& info) { return std::string(info.param.name); });

// White space is dropped around the number but not inside it. Digits are read as decimal, so 0800
// is 800 despite the leading zero. Ten digits are refused even where the value would fit in 32
// bits, as 1234567890 does.
TEST(ParseYearNumberTest, WholeNumbersOnly) {
  EXPECT_EQ(parseYearNumber("1965"), 1965);
  EXPECT_EQ(parseYearNumber(" \t0800 "), 800);
  EXPECT_EQ(parseYearNumber("999999999"), 999'999'999);
  EXPECT_EQ(parseYearNumber("1234567890"), -1);
  EXPECT_EQ(parseYearNumber("c. 1965"), -1);
  EXPECT_EQ(parseYearNumber("1965?"), -1);
  EXPECT_EQ(parseYearNumber("19 65"), -1);
  EXPECT_EQ(parseYearNumber(""), -1);
  EXPECT_EQ(parseYearNumber("-1965"), -1);
}

}  // namespace
}  // namespace varbo
