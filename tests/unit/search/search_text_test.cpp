/*
 * Tests the UTF-8 helpers on which text matching rests. lowerCase maps character by character,
 * folded then takes accents off text that is already lower-cased, codePointCount measures text in
 * characters, and countOccurrences counts a value in a field. They share one rule for malformed
 * input: ill-formed bytes are kept and counted, never rejected. The last test chains the first
 * three over random bytes to check that rule beyond the tables.
 */
#include "search/search_text.h"

#include <gtest/gtest.h>

#include <random>

namespace varbo {
namespace {

struct LowerCaseCase {
  const char* name;
  std::string input;
  std::string expected;
};

class LowerCaseTest : public testing::TestWithParam<LowerCaseCase> {};

TEST_P(LowerCaseTest, MapsEachCharacter) {
  EXPECT_EQ(lowerCase(GetParam().input), GetParam().expected);
  // The mapping is one character to one character, so the count never changes.
  EXPECT_EQ(codePointCount(lowerCase(GetParam().input)), codePointCount(GetParam().input));
}

// The Nul case passes its length, since a std::string made from a plain literal would end at the
// first zero byte. In Truncated, the bytes E2 82 lack a third one, so X ends the sequence and is
// itself still lowered to x, while the cut F0 9F at the end stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, LowerCaseTest,
    testing::Values(
        LowerCaseCase{"Ascii", "The Lord Of The RINGS 1954 :-)", "the lord of the rings 1954 :-)"},
        LowerCaseCase{"Latin", "ÉCOLE Ça ÜBER Ñandú ÆØÅ", "école ça über ñandú æøå"},
        // Simple mapping: capital sigma always becomes σ, never the final form.
        LowerCaseCase{"Greek", "ΟΔΎΣΣΕΙΑ ΟΜΗΡΟΣ", "οδύσσεια ομηροσ"},
        LowerCaseCase{"Cyrillic", "ВОЙНА И МИР Ёж", "война и мир ёж"},
        // Lengths change: İ (2 bytes) becomes i (1), Ⱥ (2 bytes) becomes ⱥ (3), the Kelvin sign k.
        LowerCaseCase{"LengthChanging", "İSTANBUL Ⱥ \u212A", "istanbul ⱥ k"},
        // No full mappings: ß stays, and has no simple upper-case partner to fold to.
        LowerCaseCase{"NoFullMapping", "STRAßE ẞ", "straße ß"},
        LowerCaseCase{"Uncased", "東京 ١٢٣ 🙂\t\n", "東京 ١٢٣ 🙂\t\n"},
        LowerCaseCase{"Empty", "", ""},
        LowerCaseCase{"Nul", std::string("A\0B", 3), std::string("a\0b", 3)},
        // Ill-formed subparts stay byte for byte; their neighbours are still lower-cased.
        LowerCaseCase{"LoneLead", "\xC3" "A", "\xC3" "a"},
        LowerCaseCase{"StrayContinuation", "\x80\xBF" "É", "\x80\xBF" "é"},
        LowerCaseCase{"Truncated", "\xE2\x82" "X\xF0\x9F", "\xE2\x82" "x\xF0\x9F"},
        LowerCaseCase{"Overlong", "\xC0\xAF\xE0\x80\xAF" "Q", "\xC0\xAF\xE0\x80\xAF" "q"},
        LowerCaseCase{"Surrogate", "\xED\xA0\x80" "Z", "\xED\xA0\x80" "z"},
        LowerCaseCase{"InvalidBytes", "\xF5\xFF\xFE" "A", "\xF5\xFF\xFE" "a"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FoldCase {
  const char* name;
  std::string input;  // lower-cased
  std::string expected;
};

class FoldTest : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, TakesAccentsOff) {
  EXPECT_EQ(folded(GetParam().input), GetParam().expected);
  // Folding a second time must change nothing, so text that is already plain can be folded again
  // without harm.
  EXPECT_EQ(folded(GetParam().expected), GetParam().expected);
}

// Letters such as æ or þ carry no removable mark and are replaced outright, some by two letters: þ
// becomes th. So, unlike lowerCase, folded may change the character count. ǿ needs both steps: the
// acute is dropped and the remaining ø becomes o.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldTest,
    testing::Values(
        FoldCase{"Ascii", "the lord of the rings 1954 :-)", "the lord of the rings 1954 :-)"},
        FoldCase{"Latin", "márquez garcía café čapek ñandú ệ", "marquez garcia cafe capek nandu e"},
        FoldCase{"Decomposed", "ma\u0301rquez c\u030Capek", "marquez capek"},
        FoldCase{"LoneMarks", "\u0301a\u0308\u0308", "a"},
        FoldCase{"ShapedLetters", "straße æøå œ łódź đ ð þ ħ ŧ ı", "strasse aeoa oe lodz d d th h t i"},
        FoldCase{"MarkOnShapedLetter", "ǿ", "o"},
        FoldCase{"GreekAndCyrillic", "οδύσσεια ёж война", "οδυσσεια еж воина"},
        // Marks that are letters in their script stay, and so does what only decomposes into letters.
        FoldCase{"OtherScripts", "हिंदी कुल עִבְרִית 한국어 東京", "हिंदी कुल עִבְרִית 한국어 東京"},
        FoldCase{"CompositionExclusion", "\u0958", "\u0915\u093C"},
        FoldCase{"Malformed", "\xC3(\xE2\x82" "é\xFF", "\xC3(\xE2\x82" "e\xFF"},
        FoldCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct CountCase {
  const char* name;
  std::string text;
  size_t characters;
};

class CodePointCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(CodePointCountTest, CountsCharacters) { EXPECT_EQ(codePointCount(GetParam().text), GetParam().characters); }

// The bytes ED A0 80 count as three because ED may only be followed by 80 to 9F; it therefore
// stands alone, and the two bytes after it are strays. F0 9F 99 is a valid start that was merely
// cut off, so it counts as one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodePointCountTest,
    testing::Values(CountCase{"Empty", "", 0}, CountCase{"Ascii", "abc", 3}, CountCase{"TwoByte", "école", 5},
                    CountCase{"FourByte", "🙂🙂", 2}, CountCase{"Cyrillic", "мир", 3},
                    // Each maximal ill-formed subpart is one character, as its replacement would be.
                    CountCase{"LoneLead", "\xC3(", 2}, CountCase{"TruncatedThree", "\xE2\x82", 1},
                    CountCase{"TruncatedFour", "\xF0\x9F\x99", 1}, CountCase{"Continuations", "\x80\x80\x80", 3},
                    CountCase{"Overlong", "\xC0\xAF", 2}, CountCase{"Surrogate", "\xED\xA0\x80", 3},
                    CountCase{"TruncatedThenValid", "\xE2\x82" "é", 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct OccurrenceCase {
  const char* name;
  std::string field;
  std::string value;
  size_t count;
};

class CountOccurrencesTest : public testing::TestWithParam<OccurrenceCase> {};

TEST_P(CountOccurrencesTest, CountsNonOverlappingFromTheLeft) {
  EXPECT_EQ(countOccurrences(GetParam().field, GetParam().value), GetParam().count);
}

// After a match the count goes on behind it: in "aaaaa" the value "aa" is found at 0 and 2, and
// the last a is left over. An empty value is found before each character and once at the end, so
// "école" gives 5 + 1 = 6; counting by its six bytes would give 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountOccurrencesTest,
    testing::Values(OccurrenceCase{"NonOverlapping", "aaaa", "aa", 2}, OccurrenceCase{"OddRun", "aaaaa", "aa", 2},
                    OccurrenceCase{"LeftFirst", "aba", "aba", 1}, OccurrenceCase{"Absent", "abc", "abd", 0},
                    OccurrenceCase{"LongerThanField", "ab", "abc", 0}, OccurrenceCase{"Whole", "dune", "dune", 1},
                    OccurrenceCase{"EmptyValueEmptyField", "", "", 1},
                    OccurrenceCase{"EmptyValueCountsCharacters", "école", "", 6},
                    OccurrenceCase{"MalformedBytes", "x\xC3y\xC3", "\xC3", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Random bytes, well-formed or not, never crash or hang and keep the character count.
TEST(SearchTextTest, AnyBytesAreSafe) {
  // The fixed seed produces the same strings in each run, so the round printed on failure is
  // enough to find the input again.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11. Such short texts often end in the middle of a multi-byte sequence,
    // which is where reading past the end would show.
    std::string text(random() % 12, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    std::string lowered = lowerCase(text);
    EXPECT_EQ(codePointCount(lowered), codePointCount(text)) << round;
    EXPECT_EQ(lowerCase(lowered), lowered) << round;
    // folded expects lower-cased text, so it gets the lowered string and not the random one.
    const std::string plain = folded(lowered);
    EXPECT_EQ(folded(plain), plain) << round;
  }
}

}  // namespace
}  // namespace varbo
