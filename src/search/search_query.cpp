/*
 * Turns typed query text into terms ready to be matched against book fields. The query is
 * lower-cased and cut into parts, then each part is classified: year range first, ISBN second,
 * plain text last. Lower-casing has to come first, because prefix words and the ISBN's final "x"
 * are recognised in lower case only. Input that fits no special form becomes ordinary text instead
 * of an error.
 */
#include "search/search_query.h"

#include <algorithm>

#include "search/search_text.h"

namespace varbo {

std::vector<SearchQueryPart> parseSearchQuery(std::string_view query) {
  const std::string lowered = lowerCase(query);
  const std::string_view text = lowered;
  std::vector<SearchQueryPart> parts;
  size_t start = 0;
  while (start < text.size()) {
    if (text[start] == ' ') {
      ++start;
      continue;
    }
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    SearchLocation target = SEARCH_ALL;
    size_t valueStart = start;
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view word = piece.substr(0, colon);
      for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
        if (word == SEARCH_PREFIXES[static_cast<size_t>(field)]) {
          target = static_cast<SearchLocation>(1 << field);
          valueStart = start + colon + 1;
          break;
        }
      }
    }
    // Looks in the whole text, not in the piece, because a phrase may run past the space that
    // ended the piece. The bounds check covers a query ending in a bare prefix such as "author:",
    // where valueStart equals text.size().
    if (valueStart < text.size() && text[valueStart] == '"') {
      size_t close = text.find('"', valueStart + 1);
      if (close == std::string_view::npos) close = text.size();
      parts.push_back({target, std::string(text.substr(valueStart + 1, close - valueStart - 1))});
      // Without a closing quote this lands past the end and stops the loop. Text directly after a
      // closing quote starts a new piece, so "a b"c gives the parts a b and c.
      start = close + 1;
      continue;
    }
    parts.push_back({target, std::string(text.substr(valueStart, end - valueStart))});
    start = end + 1;
  }
  if (parts.empty()) parts.push_back({SEARCH_ALL, ""});
  return parts;
}

namespace {

// The largest number a year term or field holds: nine digits always fit, with room for the +1 of ">".
constexpr size_t MAX_YEAR_DIGITS = 9;

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The empty check is needed because allDigits accepts empty text.
int64_t numberOf(std::string_view digits) {
  if (digits.empty() || digits.size() > MAX_YEAR_DIGITS || !allDigits(digits)) return -1;
  int64_t number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number;
}

// The inclusive bounds of a year term, or false when `value` is no range.
bool yearRange(std::string_view value, int64_t& from, int64_t& to) {
  constexpr int64_t HIGHEST = 999'999'999;
  if (size_t dots = value.find(".."); dots != std::string_view::npos) {
    const int64_t a = numberOf(value.substr(0, dots));
    const int64_t b = numberOf(value.substr(dots + 2));
    if (a < 0 || b < 0) return false;
    from = std::min(a, b);
    to = std::max(a, b);
    return true;
  }
  const bool orEqual = value.size() >= 2 && value[1] == '=';
  const int64_t bound = value.empty() ? -1 : numberOf(value.substr(orEqual ? 2 : 1));
  if (bound < 0) return false;
  if (value[0] == '>') {
    from = orEqual ? bound : bound + 1;
    to = HIGHEST;
    return true;
  }
  if (value[0] == '<') {
    from = 0;
    // "<1950" gives 0 to 1949; "<0" gives 0 to -1, which holds no year.
    to = orEqual ? bound : bound - 1;
    return true;
  }
  return false;
}

// The compact form of an ISBN typed with or without hyphens and spaces, or empty.
std::string compactIsbn(std::string_view value) {
  std::string compact;
  for (char c : value) {
    if (c == '-' || c == ' ') continue;
    if ((c < '0' || c > '9') && c != 'x') return {};
    compact += c;
  }
  const std::string_view digits(compact);
  if (compact.size() == 10 && allDigits(digits.substr(0, 9))) return compact;
  if (compact.size() == 13 && allDigits(digits)) return compact;
  return {};
}

}  // namespace

int64_t parseYearNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The -1 for a non-number lies below every lower bound yearRange sets, so such a field falls
  // outside all ranges.
  return numberOf(text);
}

SearchTerm classifySearchPart(const SearchQueryPart& part) {
  SearchTerm term{part.target, SearchMatch::FOLDED, {}, 0, 0};
  // yearRange writes the bounds only on success, so a plain "year:1900" falls through with both
  // still 0.
  if (part.target == SEARCH_YEAR && yearRange(part.value, term.yearFrom, term.yearTo)) {
    term.match = SearchMatch::YEARS;
    return term;
  }
  if (std::string compact = compactIsbn(part.value); !compact.empty()) {
    term.match = SearchMatch::ISBN;
    term.text = std::move(compact);
    return term;
  }
  term.text = part.value;
  if (folded(part.value) != part.value) term.match = SearchMatch::EXACT;
  return term;
}

}  // namespace varbo
