/*
 * Turns a published search into the rows the list shows. BookSorter::order looks up each hit in
 * the search's state, then sorts either by score or by position in a whole-catalogue order that
 * columnOrder builds and caches for the column. orderIsSlow consults the same cache to tell
 * whether that build would be long, and roughOrder gives byte-ordered rows without using it. Rows
 * are pointers into the state's books, so each result holds its state. The cache has no lock, so
 * calls on one sorter must not overlap.
 */
#include "gui/book_order.h"

#include <QCollatorSortKey>
#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace varbo {

QString columnName(int column) {
  switch (column) {
    case COLUMN_TITLE: return QStringLiteral("Title");
    case COLUMN_AUTHOR: return QStringLiteral("Author");
    case COLUMN_YEAR: return QStringLiteral("Year");
    case COLUMN_LOCATION: return QStringLiteral("Location");
    case COLUMN_PUBLISHER: return QStringLiteral("Publisher");
    case COLUMN_ISBN: return QStringLiteral("ISBN");
    case COLUMN_SCANNABLE: return QStringLiteral("Scannable");
    default: return {};
  }
}

// Returns a reference to the book's own string, valid only as long as the book is. A column
// outside the enum, including -1, reads as the title.
const std::string& columnValue(const Book& book, int column) {
  switch (column) {
    case COLUMN_AUTHOR: return book.Author;
    case COLUMN_YEAR: return book.Year;
    case COLUMN_LOCATION: return book.Location;
    case COLUMN_PUBLISHER: return book.Publisher;
    case COLUMN_ISBN: return book.Isbn;
    case COLUMN_SCANNABLE: return book.Scannable;
    default: return book.Title;
  }
}

BookSort effectiveSort(BookSort sort, bool filtered) {
  // Only the automatic order without a query is rewritten; with a query, column -1 passes through
  // and means by score.
  if (sort.column >= 0 || filtered) return sort;
  return BookSort{COLUMN_TITLE, false};
}

QLocale listLocale() {
  QLocale locale;
  if (locale.language() == QLocale::C) return QLocale(QLocale::English, QLocale::UnitedStates);
  return locale;
}

QString bookCountText(size_t shown, size_t total, bool filtered, const QLocale& locale) {
  // The noun follows the total and not the number shown, so one hit among 20 reads "1 of 20
  // books".
  QString all = QStringLiteral("%1 %2").arg(locale.toString(static_cast<qulonglong>(total)),
                                             total == 1 ? QStringLiteral("book") : QStringLiteral("books"));
  if (!filtered) return all;
  return QStringLiteral("%1 of %2").arg(locale.toString(static_cast<qulonglong>(shown)), all);
}

// Every book of one state in one column's order, with the keys it was sorted by.
struct BookSorter::ColumnOrder {
  // Keeps alive the books that `books` points to.
  StatePtr state;
  int column = COLUMN_TITLE;
  std::vector<const Book*> books;
  // Aligned with `books`.
  std::vector<QCollatorSortKey> keys;
  // Book id (viewing the state's own key) to its place in `books`.
  std::unordered_map<std::string_view, uint32_t> rank;
};

BookSorter::BookSorter(const QLocale& locale) : collator_(locale) {
  collator_.setNumericMode(true);
  // Values that differ only in case get equal keys, so their order falls to the book id.
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
}

BookSorter::~BookSorter() = default;

// Returns the ascending order of all the state's books by one column. An order for the same state
// is reused whole; one for another state is taken out of the cache and serves as a source of keys.
// The cache therefore holds at most one order per column.
std::shared_ptr<const BookSorter::ColumnOrder> BookSorter::columnOrder(const StatePtr& state, int column) {
  std::shared_ptr<const ColumnOrder> previous;
  for (auto it = orders_.begin(); it != orders_.end(); ++it) {
    if ((*it)->column != column) continue;
    // Compares the pointers: another state object with equal books gets a new order, though its
    // keys can be reused.
    if ((*it)->state == state) {
      // Most recently used last.
      auto found = *it;
      // `found` is a copy because erase destroys the element and invalidates the iterator; the
      // loop is left at once for the same reason.
      orders_.erase(it);
      orders_.push_back(found);
      return found;
    }
    // This reference keeps the old order, and through it the old state's books, alive while its
    // keys are compared and copied below.
    previous = *it;
    orders_.erase(it);
    break;
  }

  auto order = std::make_shared<ColumnOrder>();
  order->state = state;
  order->column = column;
  const size_t count = state->Books.size();
  std::vector<const Book*> books;
  books.reserve(count);
  std::vector<std::string_view> ids;
  ids.reserve(count);
  std::vector<QCollatorSortKey> keys;
  keys.reserve(count);
  for (const auto& [id, book] : state->Books) {
    const std::string& value = columnValue(book, column);
    books.push_back(&book);
    ids.push_back(id);
    // The keys of books the last state had with the same value are still good.
    if (previous) {
      auto old = previous->rank.find(id);
      // Matching the id is not enough: an edited book keeps its id, and its old key would sort it
      // by its former value.
      if (old != previous->rank.end() && columnValue(*previous->books[old->second], column) == value) {
        keys.push_back(previous->keys[old->second]);
        continue;
      }
    }
    keys.push_back(collator_.sortKey(QString::fromStdString(value)));
  }
  // The reusable keys are copied by now, so the old order, and its state if nothing else holds it,
  // can be freed before the sort.
  previous.reset();

  // Sorts positions rather than the books, since books, ids and keys are three parallel vectors
  // that must stay aligned. A result of {2, 0, 1} puts the third book read from the map first.
  std::vector<uint32_t> index(count);
  std::iota(index.begin(), index.end(), 0u);
  std::sort(index.begin(), index.end(), [&](uint32_t a, uint32_t b) {
    const std::string& va = columnValue(*books[a], column);
    const std::string& vb = columnValue(*books[b], column);
    // Books without a value go after the others rather than open the list.
    if (va.empty() != vb.empty()) return vb.empty();
    int byKey = keys[a].compare(keys[b]);
    if (byKey != 0) return byKey < 0;
    // Ids are unique within the state, so no two entries tie and the result does not depend on the
    // map's iteration order.
    return ids[a] < ids[b];
  });
  order->books.reserve(count);
  order->keys.reserve(count);
  order->rank.reserve(count);
  for (uint32_t i : index) {
    // The size before the push is the book's place, so the first one gets rank 0.
    order->rank.emplace(ids[i], static_cast<uint32_t>(order->books.size()));
    order->books.push_back(books[i]);
    order->keys.push_back(keys[i]);
  }
  // The map's keys view the books' ids, which the state holds as long as the order does.
  orders_.push_back(order);
  // The front is the least recently used: after sorting by title, author and then year, the
  // title's order goes. A caller that still holds it keeps it alive.
  if (orders_.size() > ORDERS_KEPT) orders_.erase(orders_.begin());
  return order;
}

// An order cached for any state counts as fast, because columnOrder can reuse its keys. Sorting by
// score needs no keys at all. The check leaves the cache's recency order unchanged.
bool BookSorter::orderIsSlow(const PublishedSearch& search, BookSort sort, bool filtered) const {
  BookSort effective = effectiveSort(sort, filtered);
  if (effective.column < 0 || !search.state || search.state->Books.size() < SLOW_ORDER_BOOKS) return false;
  for (const auto& order : orders_) {
    if (order->column == effective.column) return false;
  }
  return true;
}

// Requires a state, which is read unchecked, and an effective column to sort by. Both are given
// when orderIsSlow returned true for the same arguments.
BookRowsPtr BookSorter::roughOrder(const PublishedSearch& search, BookSort sort, bool filtered) const {
  auto out = std::make_shared<BookRows>();
  out->state = search.state;
  out->bookCount = search.state->Books.size();
  out->sort = sort;
  out->filtered = filtered;
  out->effective = effectiveSort(sort, filtered);
  const int column = out->effective.column;
  if (search.results) {
    out->rows.reserve(search.results->size());
    std::string id;
    for (const SearchResult& result : *search.results) {
      id.assign(result.bookId);
      auto it = search.state->Books.find(id);
      // Hits whose book is gone are skipped without a log entry; order() logs them.
      if (it != search.state->Books.end()) out->rows.push_back(&it->second);
    }
  }
  std::sort(out->rows.begin(), out->rows.end(), [column](const Book* a, const Book* b) {
    const std::string& va = columnValue(*a, column);
    const std::string& vb = columnValue(*b, column);
    if (va.empty() != vb.empty()) return vb.empty();
    // Bytes put "Vol. 10" before "Vol. 2" and "Z" before "a", which the collation would order the
    // other way round.
    if (va != vb) return va < vb;
    return a->Id < b->Id;
  });
  if (out->effective.descending) std::reverse(out->rows.begin(), out->rows.end());
  return out;
}

BookRowsPtr BookSorter::order(const PublishedSearch& search, BookSort sort, bool filtered, Logger* guiLogger) {
  auto out = std::make_shared<BookRows>();
  // One shared empty state stands in for a null one, so the code below needs no null checks, and
  // columnOrder recognises the same pointer on later calls.
  static const StatePtr EMPTY_STATE = std::make_shared<const State>();
  out->state = search.state ? search.state : EMPTY_STATE;
  out->bookCount = out->state->Books.size();
  out->sort = sort;
  out->filtered = filtered;
  out->effective = effectiveSort(sort, filtered);
  const State& state = *out->state;

  // The hits with their books, in the search's order.
  struct Hit {
    std::string_view id;
    const Book* book;
    float score;
  };
  std::vector<Hit> hits;
  if (search.results) {
    hits.reserve(search.results->size());
    std::string id;
    for (const SearchResult& result : *search.results) {
      id.assign(result.bookId);
      auto it = state.Books.find(id);
      if (it == state.Books.end()) {
        if (guiLogger) guiLogger->log("book", id, "disappeared");
        continue;
      }
      // The id must view the map's own key: the local string is overwritten by the next hit.
      hits.push_back({it->first, &it->second, result.score});
    }
  }

  std::vector<const Book*>& rows = out->rows;
  rows.reserve(hits.size());
  if (out->effective.column < 0) {
    // Equal scores come in the catalogue's hash order, which an unrelated edit can reshuffle.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.id < b.id;
    });
    for (const Hit& hit : hits) rows.push_back(hit.book);
  } else {
    auto order = columnOrder(out->state, out->effective.column);
    // Each hit was found in this same state, so equal sizes mean the whole catalogue, provided the
    // search lists no book twice.
    if (hits.size() == order->books.size()) {
      // Every book is a hit (the empty query): the column's order is the answer.
      rows = order->books;
    } else {
      std::vector<std::pair<uint32_t, const Book*>> ranked;
      ranked.reserve(hits.size());
      // Ranks replace collation keys, so a few hits cost only integer comparisons: ranks 7, 2, 5
      // become 2, 5, 7. `at` finds each id because the order was built from the state the hits
      // were looked up in.
      for (const Hit& hit : hits) ranked.emplace_back(order->rank.at(hit.id), hit.book);
      std::sort(ranked.begin(), ranked.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& entry : ranked) rows.push_back(entry.second);
    }
    if (out->effective.descending) {
      // Books without a value stay last either way.
      auto valued = std::partition_point(rows.begin(), rows.end(), [&](const Book* book) {
        return !columnValue(*book, out->effective.column).empty();
      });
      // A, B, C and two empty values become C, B, A and the same two empties. `rows` is a copy, so
      // the cached order stays ascending. Books with equal values now come in descending id order.
      std::reverse(rows.begin(), valued);
    }
  }
  return out;
}

}  // namespace varbo
