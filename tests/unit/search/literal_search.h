#pragma once
// The scoring done the slow, obvious way: every book's fields lower-cased on every query, every
// field searched on its own. literalSearch counts plain occurrences in the lower-cased fields, as
// the search did before it forgave accents, hyphens in ISBNs and years as numbers; the index must
// give exactly its scores for plain queries on text without accents. literalForgivingSearch is the
// whole language, folding every field on every query with ICU's transliterator; the index must
// give exactly its scores for any query. Also the baseline of the search benchmark.

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/search_index.h"
#include "search/search_query.h"
#include "search/search_text.h"
#include "transactions/state.h"

namespace varbo::literal {

inline std::vector<SearchResult> literalSearch(const State& state, const std::vector<SearchQueryPart>& parts) {
  std::vector<SearchResult> results;
  results.reserve(state.Books.size());
  for (const auto& [id, book] : state.Books) {
    const std::string fields[SEARCH_FIELD_COUNT] = {
        lowerCase(book.Title), lowerCase(book.Author), lowerCase(book.Publisher), lowerCase(book.Year),
        lowerCase(book.Isbn),  lowerCase(book.Scannable), lowerCase(book.Location)};
    float score = 0;
    for (const SearchQueryPart& part : parts) {
      for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
        if (part.target & (1 << field)) score += countOccurrences(fields[field], part.value);
      }
    }
    if (score > 0.5f) results.push_back({id, score});  // a view of the map's key
  }
  std::sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return results;
}

// Takes the accents off lower-cased text the obvious way: each well-formed run through ICU's
// transliterator (decompose, drop the combining diacritical marks, compose), then the letters that
// carry their mark in their shape; ill-formed subparts kept as they are.
inline std::string literalFold(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  thread_local const std::unique_ptr<icu::Transliterator> FOLD = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> transliterator(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("NFD; [[\\u0300-\\u036F][\\u1AB0-\\u1AFF][\\u1DC0-\\u1DFF]] Remove; NFC"),
        UTRANS_FORWARD, status));
    if (U_FAILURE(status)) std::abort();
    return transliterator;
  }();
  static const std::pair<std::string_view, std::string_view> LETTERS[] = {
      {"ß", "ss"}, {"æ", "ae"}, {"œ", "oe"}, {"ø", "o"}, {"ł", "l"}, {"đ", "d"},
      {"ð", "d"},  {"þ", "th"}, {"ħ", "h"},  {"ŧ", "t"}, {"ı", "i"}};
  std::string out;
  std::string run;
  auto flush = [&] {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(run);
    FOLD->transliterate(unicode);
    std::string folded;
    unicode.toUTF8String(folded);
    for (const auto& [letter, replacement] : LETTERS) {
      for (size_t at = folded.find(letter); at != std::string::npos;
           at = folded.find(letter, at + replacement.size())) {
        folded.replace(at, letter.size(), replacement);
      }
    }
    out += folded;
    run.clear();
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      flush();
      out.append(text.data() + begin, static_cast<size_t>(i - begin));
    } else {
      run.append(text.data() + begin, static_cast<size_t>(i - begin));
    }
  }
  flush();
  return out;
}

inline size_t literalYearCount(const std::string& yearField, const std::string& value) {
  static const std::regex RANGE("([0-9]{1,9})\\.\\.([0-9]{1,9})");
  static const std::regex BOUND("(>=|<=|>|<)([0-9]{1,9})");
  static const std::regex YEAR("[ \t]*([0-9]{1,9})[ \t]*");
  std::smatch term;
  std::smatch field;
  if (!std::regex_match(yearField, field, YEAR)) return 0;
  const long long year = std::stoll(field[1]);
  if (std::regex_match(value, term, RANGE)) {
    const long long a = std::stoll(term[1]);
    const long long b = std::stoll(term[2]);
    return std::min(a, b) <= year && year <= std::max(a, b);
  }
  std::regex_match(value, term, BOUND);
  const long long bound = std::stoll(term[2]);
  if (term[1] == ">=") return year >= bound;
  if (term[1] == "<=") return year <= bound;
  if (term[1] == ">") return year > bound;
  return year < bound;
}

inline bool literalIsYearRange(const std::string& value) {
  static const std::regex RANGE("[0-9]{1,9}\\.\\.[0-9]{1,9}|(>=|<=|>|<)[0-9]{1,9}");
  return std::regex_match(value, RANGE);
}

inline std::string withoutHyphensAndSpaces(std::string text) {
  std::erase_if(text, [](char c) { return c == '-' || c == ' '; });
  return text;
}

inline bool literalLooksLikeIsbn(const std::string& value) {
  static const std::regex ISBN("[0-9]{9}[0-9x]|[0-9]{13}");
  static const std::regex CHARACTERS("[-0-9x ]*");
  return std::regex_match(value, CHARACTERS) && std::regex_match(withoutHyphensAndSpaces(value), ISBN);
}

inline std::vector<SearchResult> literalForgivingSearch(const State& state, const std::vector<SearchQueryPart>& parts) {
  enum Kind { YEARS, ISBN, FOLDED, EXACT };
  std::vector<Kind> kinds;
  for (const SearchQueryPart& part : parts) {
    if (part.target == SEARCH_YEAR && literalIsYearRange(part.value)) {
      kinds.push_back(YEARS);
    } else if (literalLooksLikeIsbn(part.value)) {
      kinds.push_back(ISBN);
    } else if (!part.value.empty() && literalFold(part.value) == part.value) {
      kinds.push_back(FOLDED);
    } else {
      kinds.push_back(EXACT);  // the empty value too: it counts the lower-cased characters
    }
  }
  std::vector<SearchResult> results;
  for (const auto& [id, book] : state.Books) {
    const std::string lowered[SEARCH_FIELD_COUNT] = {
        lowerCase(book.Title), lowerCase(book.Author), lowerCase(book.Publisher), lowerCase(book.Year),
        lowerCase(book.Isbn),  lowerCase(book.Scannable), lowerCase(book.Location)};
    std::string folded[SEARCH_FIELD_COUNT];
    for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) folded[field] = literalFold(lowered[field]);
    float score = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
      const SearchQueryPart& part = parts[p];
      for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
        if ((part.target & (1 << field)) == 0) continue;
        switch (kinds[p]) {
          case YEARS: score += static_cast<float>(literalYearCount(lowered[field], part.value)); break;
          case ISBN:
            score += static_cast<float>(
                countOccurrences(withoutHyphensAndSpaces(folded[field]), withoutHyphensAndSpaces(part.value)));
            break;
          case FOLDED: score += static_cast<float>(countOccurrences(folded[field], part.value)); break;
          case EXACT: score += static_cast<float>(countOccurrences(lowered[field], part.value)); break;
        }
      }
    }
    if (score > 0.5f) results.push_back({id, score});
  }
  std::sort(results.begin(), results.end(),
            [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return results;
}

// Results in one canonical order (score, then id), so lists with ties in another order compare equal.
inline std::vector<SearchResult> canonical(std::vector<SearchResult> results) {
  std::sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return a.score != b.score ? a.score > b.score : a.bookId < b.bookId;
  });
  return results;
}

}  // namespace varbo::literal
