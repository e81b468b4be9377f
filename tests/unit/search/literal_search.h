#pragma once
// The scoring done the slow, obvious way: every book's fields lower-cased on every query, every
// field searched on its own. The optimised index must give exactly these scores. Also the baseline
// of the search benchmark.

#include <algorithm>
#include <string>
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

// Results in one canonical order (score, then id), so lists with ties in another order compare equal.
inline std::vector<SearchResult> canonical(std::vector<SearchResult> results) {
  std::sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return a.score != b.score ? a.score > b.score : a.bookId < b.bookId;
  });
  return results;
}

}  // namespace varbo::literal
