#pragma once
// The query language: terms separated by plain spaces, each optionally restricted to one book
// field by a prefix such as "author:". A value in double quotes is one term, spaces included
// (author:"thomas mann"). A term typed without accents also finds text with them, a term that looks
// like an ISBN ignores hyphens and spaces, and year:1900..1910, year:>2000, year:<1950 (also >=, <=)
// select books by the number in their Year field. Pure functions, any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varbo {

// A set of searchable book fields, one bit per field. A book's Id is never searched.
using SearchLocation = uint8_t;
inline constexpr SearchLocation SEARCH_TITLE = 1;
inline constexpr SearchLocation SEARCH_AUTHOR = 2;
inline constexpr SearchLocation SEARCH_PUBLISHER = 4;
inline constexpr SearchLocation SEARCH_YEAR = 8;
inline constexpr SearchLocation SEARCH_ISBN = 16;
inline constexpr SearchLocation SEARCH_SCANNABLE = 32;
inline constexpr SearchLocation SEARCH_LOCATION = 64;
inline constexpr SearchLocation SEARCH_ALL = 127;

inline constexpr int SEARCH_FIELD_COUNT = 7;
// The prefix words, indexed by bit number: field i has the bit 1 << i. Also the scoring order.
inline constexpr std::array<std::string_view, SEARCH_FIELD_COUNT> SEARCH_PREFIXES = {
    "title", "author", "publisher", "year", "isbn", "scannable", "location"};

struct SearchQueryPart {
  SearchLocation target = SEARCH_ALL;
  // Already lower-cased; may be empty (then it occurs in every field it targets). A phrase's value
  // is the text between its quotes.
  std::string value;

  bool operator==(const SearchQueryPart&) const = default;
};

// Lower-cases `query` (search_text.h, malformed UTF-8 included), splits it at every byte 32 and
// makes one part per non-empty piece. A piece whose text before its first ":" is exactly a prefix
// word targets that field with the rest as value; any other piece targets SEARCH_ALL whole. A value
// that begins with '"' (the piece's first character, or the one right after a prefix) is a phrase:
// it runs to the next '"', or to the end of the query when none follows, spaces included; the
// quotes are not part of it, and the piece ends at the closing quote. A '"' anywhere else is an
// ordinary character. A query without pieces gives the one part {SEARCH_ALL, ""}. Never fails; the
// result is never empty.
std::vector<SearchQueryPart> parseSearchQuery(std::string_view query);

// How a part is compared with a field. Every kind scores whole counts per targeted field, added
// per part and field in the order of SEARCH_PREFIXES, so the ranking is the plain count of
// occurrences throughout.
enum class SearchMatch : uint8_t {
  // A value with accents (it differs from its folded form, search_text.h): counted in the
  // lower-cased field byte for byte, so it finds only text written with the same accents.
  EXACT,
  // A value without accents: counted in the folded field, so "marquez" counts once in "Márquez"
  // (a match through folding scores as any other occurrence). In a field without accents the
  // folded field is the lower-cased one, which keeps plain queries on plain text as they were. The
  // empty value counts the lower-cased field's characters plus one.
  FOLDED,
  // A value that is an ISBN once its hyphens and spaces are removed (ten characters of which the
  // first nine are digits and the last a digit or "x", or thirteen digits): `text` is that compact
  // form, counted in the folded field with its hyphens and spaces skipped. An occurrence still lies
  // within one field.
  ISBN,
  // A "year:" value of the form A..B, >A, <A, >=A or <=A, A and B of one to nine digits: counts 1
  // for a book whose Year field, without leading and trailing spaces and tabs, is one to nine
  // digits whose number lies in [yearFrom, yearTo] (A..B takes both ends, in either order).
  YEARS,
};

struct SearchTerm {
  SearchLocation target = SEARCH_ALL;
  SearchMatch match = SearchMatch::FOLDED;
  // The value (EXACT, FOLDED), its compact form (ISBN), empty (YEARS).
  std::string text;
  int64_t yearFrom = 0;
  int64_t yearTo = 0;

  bool operator==(const SearchTerm&) const = default;
};

// Decides how `part` matches, once per query. Folds the value once.
SearchTerm classifySearchPart(const SearchQueryPart& part);

// A field's text as a number of one to nine ASCII digits, ignoring leading and trailing spaces and
// tabs; -1 when it is anything else.
int64_t parseYearNumber(std::string_view text);

}  // namespace varbo
