#include "search/search_index.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "search/search_text.h"

namespace varbo {
namespace {

// Below this many books a helper thread costs more than it saves (its start is ~50 µs).
constexpr size_t PARALLEL_MIN_BOOKS = 20'000;

const std::string& bookField(const Book& book, int field) {
  switch (field) {
    case 0: return book.Title;
    case 1: return book.Author;
    case 2: return book.Publisher;
    case 3: return book.Year;
    case 4: return book.Isbn;
    case 5: return book.Scannable;
    default: return book.Location;
  }
}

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

}  // namespace

SearchIndex::SearchIndex(StatePtr state) : state_(state ? std::move(state) : std::make_shared<const State>()) {
  const size_t n = state_->Books.size();
  ids_.reserve(n);
  // Sized up front: growing a column of megabytes by doubling would copy it and touch twice the
  // fresh memory. Lower-casing keeps nearly every character's length, so the sum of the fields'
  // sizes is the size (a few characters grow by a byte; the string then grows once).
  std::array<size_t, SEARCH_FIELD_COUNT> sizes{};
  for (const auto& [id, book] : state_->Books) {
    for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) sizes[static_cast<size_t>(field)] += bookField(book, field).size();
  }
  for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
    Column& column = columns_[static_cast<size_t>(field)];
    column.starts.reserve(n + 1);
    column.text.reserve(sizes[static_cast<size_t>(field)]);
  }
  for (const auto& [id, book] : state_->Books) {
    ids_.push_back(id);
    for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
      Column& column = columns_[static_cast<size_t>(field)];
      column.starts.push_back(column.text.size());
      const size_t start = column.text.size();
      appendLowerCase(column.text, bookField(book, field));
      const std::string_view lowered = std::string_view(column.text).substr(start);
      if (column.leadBytesCount && !isAscii(lowered) &&
          leadByteCount(lowered.data(), lowered.size()) != codePointCount(lowered)) {
        column.leadBytesCount = false;
      }
    }
  }
  for (Column& column : columns_) column.starts.push_back(column.text.size());
  scores_.resize(n);
}

size_t SearchIndex::memoryBytes() const {
  size_t bytes = ids_.capacity() * sizeof(std::string_view) + scores_.capacity() * sizeof(float);
  for (const Column& column : columns_) bytes += column.text.capacity() + column.starts.capacity() * sizeof(size_t);
  return bytes;
}

std::vector<SearchResult> SearchIndex::search(const std::vector<SearchQueryPart>& parts) {
  const size_t n = ids_.size();
  if (n >= PARALLEL_MIN_BOOKS && std::thread::hardware_concurrency() > 1) {
    // Each book's score is written by one thread only, in the same order as alone.
    const size_t half = n / 2;
    std::thread helper([&] { scoreRange(parts, half, n); });
    scoreRange(parts, 0, half);
    helper.join();
  } else {
    scoreRange(parts, 0, n);
  }
  size_t hits = 0;
  for (float score : scores_) hits += score > 0.5f;
  std::vector<SearchResult> results;
  results.reserve(hits);
  for (size_t b = 0; b < n; ++b) {
    if (scores_[b] > 0.5f) results.push_back({ids_[b], scores_[b]});
  }
  std::sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return results;
}

void SearchIndex::scoreRange(const std::vector<SearchQueryPart>& parts, size_t first, size_t last) {
  std::fill(scores_.begin() + static_cast<ptrdiff_t>(first), scores_.begin() + static_cast<ptrdiff_t>(last), 0.0f);
  for (const SearchQueryPart& part : parts) {
    for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
      if ((part.target & (1 << field)) == 0) continue;
      const Column& column = columns_[static_cast<size_t>(field)];
      if (part.value.empty()) {
        addCharacterCounts(column, first, last);
      } else {
        addOccurrences(column, part.value, first, last);
      }
    }
  }
}

void SearchIndex::addCharacterCounts(const Column& column, size_t first, size_t last) {
  for (size_t b = first; b < last; ++b) {
    const char* text = column.text.data() + column.starts[b];
    const size_t size = column.starts[b + 1] - column.starts[b];
    const size_t characters =
        column.leadBytesCount ? leadByteCount(text, size) : codePointCount(std::string_view(text, size));
    scores_[b] += static_cast<float>(characters + 1);
  }
}

void SearchIndex::addOccurrences(const Column& column, std::string_view value, size_t first, size_t last) {
  // One scan over the whole column instead of one per book. A hit that runs past the end of its book's
  // field is no occurrence; the scan then goes on from the next byte, so counting within each field
  // stays non-overlapping from the left.
  const char* base = column.text.data();
  const size_t end = column.starts[last];
  const size_t m = value.size();
  size_t pos = column.starts[first];
  size_t book = first;
  size_t runBook = first;
  size_t runCount = 0;
  while (end - pos >= m) {
    const void* hit = memmem(base + pos, end - pos, value.data(), m);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    while (column.starts[book + 1] <= at) ++book;
    if (at + m > column.starts[book + 1]) {
      pos = at + 1;
      continue;
    }
    if (book != runBook) {
      // Whole counts per field, as one addition each: adding 1 per hit would round differently
      // once a score passes 2^24.
      if (runCount > 0) scores_[runBook] += static_cast<float>(runCount);
      runBook = book;
      runCount = 0;
    }
    ++runCount;
    pos = at + m;
  }
  if (runCount > 0) scores_[runBook] += static_cast<float>(runCount);
}

}  // namespace varbo
