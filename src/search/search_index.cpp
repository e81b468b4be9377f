#include "search/search_index.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "search/search_text.h"
#include "util/thread_start.h"

namespace varbo {
namespace {

// Below this many books a helper thread costs more than it saves (its start is ~50 µs).
constexpr size_t PARALLEL_MIN_BOOKS = 20'000;
// Results are sorted by counting up to this score (a table of this many slots); higher scores,
// which only long texts and the empty term reach, are sorted by comparison.
constexpr float MAX_BUCKET_SCORE = 4096;

bool isAscii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

size_t leadByteCount(const char* text, size_t size) {
  size_t continuation = 0;
  for (size_t i = 0; i < size; ++i) continuation += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return size - continuation;
}

// The position of the first occurrence of a non-empty `needle` in text[0, size), or size.
size_t findFirst(const char* text, size_t size, std::string_view needle) {
  const size_t m = needle.size();
  if (m > size) return size;
  if (m == 1) {
    const void* hit = std::memchr(text, needle[0], size);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : size;
  }
  size_t i = 0;
#if defined(__SSE2__)
  // Frequent terms hit every few dozen bytes, where memmem's per-call set-up dominates. Sixteen
  // positions at a time are screened by their first and last byte, and only those candidates compared.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; i + m - 1 + 16 <= size; i += 16) {
    const __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, atFirst), _mm_cmpeq_epi8(last, atLast))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      // Terms are short: comparing in place beats a call to memcmp for a byte or two.
      size_t k = 1;
      while (k + 1 < m && text[at + k] == needle[k]) ++k;
      if (k + 1 >= m) return at;
      mask &= mask - 1;
    }
  }
#endif
  const void* hit = memmem(text + i, size - i, needle.data(), m);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : size;
}

// The leftmost occurrence of a non-empty value in text[pos, end): its start and length, or end.
struct PlainFinder {
  const char* base;
  std::string_view value;
  std::pair<size_t, size_t> operator()(size_t pos, size_t end) const {
    return {pos + findFirst(base + pos, end - pos, value), value.size()};
  }
};

// The leftmost occurrence of a compact ISBN with any hyphens and spaces between its characters.
struct IsbnFinder {
  const char* base;
  std::string_view compact;
  std::pair<size_t, size_t> operator()(size_t pos, size_t end) const {
    while (pos < end) {
      const void* hit = std::memchr(base + pos, compact[0], end - pos);
      if (hit == nullptr) break;
      const auto at = static_cast<size_t>(static_cast<const char*>(hit) - base);
      size_t matched = 1;
      size_t next = at + 1;
      while (matched < compact.size() && next < end) {
        if (base[next] == compact[matched]) {
          ++matched;
        } else if (base[next] != '-' && base[next] != ' ') {
          break;
        }
        ++next;
      }
      if (matched == compact.size()) return {at, next - at};
      pos = at + 1;
    }
    return {end, 0};
  }
};

// One scan over fields [first, last) of a column (field i is [starts[i], starts[i + 1]) of the text
// that `find` searches) instead of one per field: add(i, count) gets each field's number of
// non-overlapping hits, counted from the left, once per field that has any, in field order. A hit
// that runs past the end of its field is no occurrence; the scan then goes on from the next byte, so
// counting within each field stays non-overlapping from the left.
template <class Find, class Add>
void scanFields(const std::vector<size_t>& starts, size_t first, size_t last, const Find& find, const Add& add) {
  const size_t end = starts[last];
  size_t pos = starts[first];
  size_t book = first;
  size_t runBook = first;
  size_t runCount = 0;
  while (pos < end) {
    const auto [at, length] = find(pos, end);
    if (at >= end) break;
    if (starts[book + 1] <= at) {
      // Gallop to the field holding the hit: dense hits move a field or two, a rare hit may skip
      // most of the column.
      size_t step = 1;
      while (book + 2 * step < last && starts[book + 2 * step] <= at) step *= 2;
      auto from = starts.begin() + static_cast<ptrdiff_t>(book + step);
      auto to = starts.begin() + static_cast<ptrdiff_t>(std::min(book + 2 * step, last) + 1);
      book = static_cast<size_t>(std::upper_bound(from, to, at) - starts.begin()) - 1;
    }
    if (at + length > starts[book + 1]) {
      pos = at + 1;
      continue;
    }
    if (book != runBook) {
      // Whole counts per field, as one addition each: adding 1 per hit would round differently
      // once a score passes 2^24.
      if (runCount > 0) add(runBook, runCount);
      runBook = book;
      runCount = 0;
    }
    ++runCount;
    pos = at + length;
  }
  if (runCount > 0) add(runBook, runCount);
}

}  // namespace

size_t SearchIndex::exactIndex(const Column& column, size_t book) {
  return static_cast<size_t>(std::lower_bound(column.exactBooks.begin(), column.exactBooks.end(), book) -
                             column.exactBooks.begin());
}

SearchIndex::SearchIndex(StatePtr state) : state_(state ? std::move(state) : std::make_shared<const State>()) {
  const size_t n = state_->Books.size();
  ids_.reserve(n);
  std::vector<const Book*> books;
  books.reserve(n);
  for (const auto& [id, book] : state_->Books) {
    ids_.push_back(id);
    books.push_back(&book);
  }
  // The columns are independent; large catalogues build them on both cores.
  auto buildFields = [&](int from, int to) {
    for (int field = from; field < to; ++field) buildColumn(columns_[static_cast<size_t>(field)], books, field);
  };
  if (n >= PARALLEL_MIN_BOOKS && std::thread::hardware_concurrency() > 1) {
    // Title and author hold most of the text; split so both threads get about half.
    // Without a helper thread (the system refused one) this thread builds every column.
    auto helper = startThread([&] { buildFields(2, SEARCH_FIELD_COUNT); }, ThreadUse::Interactive);
    buildFields(0, helper ? 2 : SEARCH_FIELD_COUNT);
    if (helper) helper->join();
  } else {
    buildFields(0, SEARCH_FIELD_COUNT);
  }
  scores_.resize(n);
}

void SearchIndex::buildColumn(Column& column, const std::vector<const Book*>& books, int field) {
  // Sized up front: growing a column of megabytes by doubling would copy it and touch twice the
  // fresh memory. Lower-casing and folding keep nearly every character's length, so the sum of the
  // fields' sizes is the size (a few characters grow by a byte; the string then grows once).
  size_t size = 0;
  for (const Book* book : books) size += (book->*BOOK_FIELDS[field]).size();
  column.text.reserve(size);
  column.starts.reserve(books.size() + 1);
  std::string foldedField;
  for (size_t b = 0; b < books.size(); ++b) {
    const size_t start = column.text.size();
    column.starts.push_back(start);
    appendLowerCase(column.text, books[b]->*BOOK_FIELDS[field]);
    const std::string_view lowered = std::string_view(column.text).substr(start);
    // ASCII neither folds nor needs its characters counted: most fields stop here.
    if (isAscii(lowered)) continue;
    column.ascii = false;
    if (column.leadBytesCount && leadByteCount(lowered.data(), lowered.size()) != codePointCount(lowered)) {
      column.leadBytesCount = false;
    }
    foldedField.clear();
    appendFolded(foldedField, lowered);
    if (foldedField == lowered) continue;
    column.exactBooks.push_back(static_cast<uint32_t>(b));
    column.exactStarts.push_back(column.exactText.size());
    column.exactText.append(lowered);
    column.text.resize(start);
    column.text.append(foldedField);
  }
  column.starts.push_back(column.text.size());
  column.exactStarts.push_back(column.exactText.size());
  column.exactBooks.shrink_to_fit();
  column.exactText.shrink_to_fit();
  column.exactStarts.shrink_to_fit();
}

size_t SearchIndex::memoryBytes() const {
  size_t bytes = ids_.capacity() * sizeof(std::string_view) + scores_.capacity() * sizeof(float);
  for (const Column& column : columns_) {
    bytes += column.text.capacity() + column.starts.capacity() * sizeof(size_t) + column.exactText.capacity() +
             column.exactBooks.capacity() * sizeof(uint32_t) + column.exactStarts.capacity() * sizeof(size_t);
  }
  return bytes;
}

std::vector<SearchResult> SearchIndex::search(const std::vector<SearchQueryPart>& parts) {
  std::vector<SearchTerm> terms;
  terms.reserve(parts.size());
  for (const SearchQueryPart& part : parts) terms.push_back(classifySearchPart(part));
  const size_t n = ids_.size();
  if (n >= PARALLEL_MIN_BOOKS && std::thread::hardware_concurrency() > 1) {
    // Each book's score is written by one thread only, in the same order as alone.
    const size_t half = n / 2;
    auto helper = startThread([&] { scoreRange(terms, half, n); }, ThreadUse::Interactive);
    scoreRange(terms, 0, helper ? half : n);
    if (helper) helper->join();
  } else {
    scoreRange(terms, 0, n);
  }
  size_t hits = 0;
  float top = 0;
  for (float score : scores_) {
    if (score > 0.5f) {
      ++hits;
      top = std::max(top, score);
    }
  }
  std::vector<SearchResult> results;
  results.reserve(hits);
  if (top > MAX_BUCKET_SCORE) {
    for (size_t b = 0; b < n; ++b) {
      if (scores_[b] > 0.5f) results.push_back({ids_[b], scores_[b]});
    }
    std::sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
    return results;
  }
  // Scores are sums of whole counts, so whole numbers, and mostly small: a counting sort by score
  // is linear, where a comparison sort of tens of thousands of hits took a tenth of the run.
  const auto topScore = static_cast<size_t>(top);
  std::vector<size_t> next(topScore + 1, 0);  // by topScore - score: first slot of that score
  for (float score : scores_) {
    if (score > 0.5f) ++next[topScore - static_cast<size_t>(score)];
  }
  size_t slot = 0;
  for (size_t& count : next) slot += std::exchange(count, slot);
  results.resize(hits);
  for (size_t b = 0; b < n; ++b) {
    if (scores_[b] > 0.5f) results[next[topScore - static_cast<size_t>(scores_[b])]++] = {ids_[b], scores_[b]};
  }
  return results;
}

void SearchIndex::scoreRange(const std::vector<SearchTerm>& terms, size_t first, size_t last) {
  std::fill(scores_.begin() + static_cast<ptrdiff_t>(first), scores_.begin() + static_cast<ptrdiff_t>(last), 0.0f);
  auto addToBook = [this](size_t book, size_t count) { scores_[book] += static_cast<float>(count); };
  for (const SearchTerm& term : terms) {
    for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
      if ((term.target & (1 << field)) == 0) continue;
      const Column& column = columns_[static_cast<size_t>(field)];
      switch (term.match) {
        case SearchMatch::FOLDED:
          if (term.text.empty()) {
            addCharacterCounts(column, first, last);
          } else {
            scanFields(column.starts, first, last, PlainFinder{column.text.data(), term.text}, addToBook);
          }
          break;
        case SearchMatch::EXACT:
          addExactOccurrences(column, term.text, first, last);
          break;
        case SearchMatch::ISBN:
          scanFields(column.starts, first, last, IsbnFinder{column.text.data(), term.text}, addToBook);
          break;
        case SearchMatch::YEARS:
          addYears(column, term.yearFrom, term.yearTo, first, last);
          break;
      }
    }
  }
}

void SearchIndex::addCharacterCounts(const Column& column, size_t first, size_t last) {
  if (column.ascii) {
    for (size_t b = first; b < last; ++b) scores_[b] += static_cast<float>(column.starts[b + 1] - column.starts[b] + 1);
    return;
  }
  // The empty term counts the lower-cased text, which for the folded-away fields is on the side.
  size_t exact = exactIndex(column, first);
  for (size_t b = first; b < last; ++b) {
    const char* text = column.text.data() + column.starts[b];
    size_t size = column.starts[b + 1] - column.starts[b];
    if (exact < column.exactBooks.size() && column.exactBooks[exact] == b) {
      text = column.exactText.data() + column.exactStarts[exact];
      size = column.exactStarts[exact + 1] - column.exactStarts[exact];
      ++exact;
    }
    const size_t characters =
        column.leadBytesCount ? leadByteCount(text, size) : codePointCount(std::string_view(text, size));
    scores_[b] += static_cast<float>(characters + 1);
  }
}

void SearchIndex::addExactOccurrences(const Column& column, std::string_view value, size_t first, size_t last) {
  // The folded column holds every book's lower-cased text but for the folded-away fields: their
  // hits there are dropped, and their lower-cased text on the side is scanned instead.
  const size_t exactFirst = exactIndex(column, first);
  const size_t exactLast = exactIndex(column, last);
  size_t exact = exactFirst;
  scanFields(column.starts, first, last, PlainFinder{column.text.data(), value},
             [&](size_t book, size_t count) {
               while (exact < exactLast && column.exactBooks[exact] < book) ++exact;
               if (exact < exactLast && column.exactBooks[exact] == book) return;
               scores_[book] += static_cast<float>(count);
             });
  scanFields(column.exactStarts, exactFirst, exactLast,
             PlainFinder{column.exactText.data(), value},
             [&](size_t index, size_t count) { scores_[column.exactBooks[index]] += static_cast<float>(count); });
}

void SearchIndex::addYears(const Column& column, int64_t from, int64_t to, size_t first, size_t last) {
  // A folded-away field has a character beyond ASCII in its lower-cased text, so it is no number.
  size_t exact = exactIndex(column, first);
  for (size_t b = first; b < last; ++b) {
    if (exact < column.exactBooks.size() && column.exactBooks[exact] == b) {
      ++exact;
      continue;
    }
    const int64_t year = parseYearNumber(
        std::string_view(column.text.data() + column.starts[b], column.starts[b + 1] - column.starts[b]));
    if (year >= from && year <= to) scores_[b] += 1.0f;
  }
}

}  // namespace varbo
