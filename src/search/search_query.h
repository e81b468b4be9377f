#pragma once
// The query language: terms separated by plain spaces, each optionally restricted to one book
// field by a prefix such as "author:". Pure functions, any thread.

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
  // Already lower-cased; may be empty (then it occurs in every field it targets).
  std::string value;

  bool operator==(const SearchQueryPart&) const = default;
};

// Lower-cases `query` (search_text.h, malformed UTF-8 included), splits it at every byte 32 and
// makes one part per non-empty piece. A piece whose text before its first ":" is exactly a prefix
// word targets that field with the rest as value; any other piece targets SEARCH_ALL whole. A query
// without pieces gives the one part {SEARCH_ALL, ""}. Never fails; the result is never empty.
std::vector<SearchQueryPart> parseSearchQuery(std::string_view query);

}  // namespace varbo
