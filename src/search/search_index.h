#pragma once
// The lower-cased and folded fields of one published catalogue state, laid out for scoring, and the
// scoring of every book against a parsed query.

#include <array>
#include <cstddef>
#include <cstdint>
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
// state, so no query lower-cases or folds a book. Holds the state it was built from, so the book ids it hands
// out stay valid as long as the index lives.
//
// Threads: construction and search() on one thread at a time (search() reuses a scratch buffer;
// both may use one helper thread of their own for large catalogues); the accessors are safe
// anywhere once built.
class SearchIndex {
 public:
  // A null state is taken as the empty catalogue.
  explicit SearchIndex(StatePtr state);
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  const StatePtr& state() const { return state_; }
  size_t bookCount() const { return ids_.size(); }

  // Every book whose score exceeds 0.5, highest score first; ties in no fixed order. The ids point
  // into state(). The score sums, per part in order and per targeted field in the order of
  // SEARCH_PREFIXES, the part's count in that field as its SearchTerm says (search_query.h: the
  // value's occurrences in the lower-cased field for a value with accents, in the folded field for
  // one without, an ISBN's ignoring hyphens and spaces, 1 for a year in range), exactly as adding
  // whole counts to a float per book in that order would, so results equal a literal book-by-book
  // scoring. For plain terms (no accents, quotes, ISBNs or year ranges) on text without accents
  // that is exactly the count of occurrences in the lower-cased fields.
  std::vector<SearchResult> search(const std::vector<SearchQueryPart>& parts);

  // Heap bytes held beyond the state itself (lower-cased and folded text, offsets, ids, scratch).
  size_t memoryBytes() const;

 private:
  // One field of every book, concatenated in book order: book b's text is
  // text[starts[b], starts[b + 1]). It is the folded field, which for most fields is the lower-cased
  // one; the few fields whose folded form differs keep their lower-cased text on the side, so the
  // index holds each field's text once, twice only where folding changed it.
  struct Column {
    std::string text;
    std::vector<size_t> starts;
    // The books (ascending) whose lower-cased field differs from its folded form, and their
    // lower-cased text: that of exactBooks[i] is exactText[exactStarts[i], exactStarts[i + 1]).
    std::vector<uint32_t> exactBooks;
    std::string exactText;
    std::vector<size_t> exactStarts;
    // Whether every lower-cased field's character count is its number of non-continuation bytes
    // (always so for well-formed UTF-8), which the empty term then counts without decoding.
    bool leadBytesCount = true;
    // Whether the whole column is ASCII, so a field's characters are its bytes (and nothing folds).
    bool ascii = true;
  };

  static void buildColumn(Column& column, const std::vector<const Book*>& books, int field);
  // The position in exactBooks of the first folded-away book at or after `book`.
  static size_t exactIndex(const Column& column, size_t book);
  void scoreRange(const std::vector<SearchTerm>& terms, size_t first, size_t last);
  void addExactOccurrences(const Column& column, std::string_view value, size_t first, size_t last);
  void addCharacterCounts(const Column& column, size_t first, size_t last);
  void addYears(const Column& column, int64_t from, int64_t to, size_t first, size_t last);

  StatePtr state_;
  std::vector<std::string_view> ids_;  // keys of state_->Books
  std::array<Column, SEARCH_FIELD_COUNT> columns_;
  std::vector<float> scores_;
};

}  // namespace varbo
