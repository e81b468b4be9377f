#pragma once
// The lower-cased fields of one published catalogue state, laid out for scoring, and the scoring of
// every book against a parsed query.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_query.h"
#include "transactions/state.h"

namespace varbo {

// One hit. `bookId` points into the catalogue state that was searched (its key in the book map), so
// it is valid only while that state is held; published lists hold it (search.h).
struct SearchResult {
  std::string_view bookId;
  float score = 0;

  bool operator==(const SearchResult&) const = default;
};

// Built once per published state, off the GUI thread, and then used for every query against that
// state, so no query lower-cases a book. Holds the state it was built from, so the book ids it hands
// out stay valid as long as the index lives.
//
// Threads: construction and search() on one thread at a time (search() reuses a scratch buffer and
// may use one helper thread of its own); the accessors are safe anywhere once built.
class SearchIndex {
 public:
  // A null state is taken as the empty catalogue.
  explicit SearchIndex(StatePtr state);
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  const StatePtr& state() const { return state_; }
  size_t bookCount() const { return ids_.size(); }

  // Every book whose score exceeds 0.5, highest score first; ties in no fixed order. The ids point
  // into state(). The score sums,
  // per part in order and per targeted field in the order of SEARCH_PREFIXES, the value's
  // occurrences in the lower-cased field (countOccurrences), exactly as adding to a float per book
  // in that order would, so results equal a literal book-by-book scoring.
  std::vector<SearchResult> search(const std::vector<SearchQueryPart>& parts);

  // Heap bytes held beyond the state itself (lower-cased text, offsets, ids, scratch).
  size_t memoryBytes() const;

 private:
  // One field of every book, concatenated in book order: book b's text is
  // text[starts[b], starts[b + 1]).
  struct Column {
    std::string text;
    std::vector<size_t> starts;
    // Whether every field's character count is its number of non-continuation bytes (always so
    // for well-formed UTF-8), which the empty term then counts without decoding.
    bool leadBytesCount = true;
  };

  void scoreRange(const std::vector<SearchQueryPart>& parts, size_t first, size_t last);
  void addOccurrences(const Column& column, std::string_view value, size_t first, size_t last);
  void addCharacterCounts(const Column& column, size_t first, size_t last);

  StatePtr state_;
  std::vector<std::string_view> ids_;  // keys of state_->Books
  std::array<Column, SEARCH_FIELD_COUNT> columns_;
  std::vector<float> scores_;
};

}  // namespace varbo
