#pragma once
// The order of the book list's rows, computed off the GUI thread: one published search's hits either
// best match first or sorted by one column in the locale's collation, numbers in natural order
// ("Vol. 2" before "Vol. 10"). Ties always fall back to the book id, so an edit of one book never
// moves the others. The GUI thread only swaps in the finished rows.
//
// Collation keys are made once per catalogue state and column and reused for the books a new state
// leaves unchanged, so a sync that publishes state after state re-keys only what it changed.

#include <QCollator>
#include <QLocale>
#include <QString>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gui/gui_core.h"
#include "logger/logger.h"
#include "transactions/state.h"

namespace varbo {

// The list's columns, in their order in the model; the first four are shown unless the user chose
// otherwise.
enum BookColumn : int {
  COLUMN_TITLE,
  COLUMN_AUTHOR,
  COLUMN_YEAR,
  COLUMN_LOCATION,
  COLUMN_PUBLISHER,
  COLUMN_ISBN,
  COLUMN_SCANNABLE,
  COLUMN_COUNT
};
inline constexpr int DEFAULT_COLUMNS_SHOWN = 4;

// The header text of a column ("Title", "ISBN").
QString columnName(int column);
const std::string& columnValue(const Book& book, int column);

// How the user ordered the list: by a column, ascending or descending, or (column -1) automatically:
// best match first while a query is typed, by title A-Z while the search field is empty.
struct BookSort {
  int column = -1;
  bool descending = false;
  bool operator==(const BookSort&) const = default;
};

// One ordering of one published search; never changed once built.
struct BookRows {
  // Holds the books the rows point into.
  StatePtr state;
  std::vector<const Book*> rows;
  // The number of books in the catalogue the rows were taken from.
  size_t bookCount = 0;
  // The order asked for, and whether a query was typed (the rows are a selection of the catalogue).
  BookSort sort;
  bool filtered = false;
  // The order the rows are in: `sort` with the automatic order resolved.
  BookSort effective;
};
using BookRowsPtr = std::shared_ptr<const BookRows>;

// The order that `sort` means for a query typed (`filtered`) or not.
BookSort effectiveSort(BookSort sort, bool filtered);

// The locale the list collates and formats numbers in: the system's, or English where the system
// names none (the C locale has no collation of its own and groups no digits).
QLocale listLocale();

// Makes BookRows. One thread at a time (it keeps the keys of the last states between calls).
class BookSorter {
 public:
  explicit BookSorter(const QLocale& locale = listLocale());
  ~BookSorter();
  BookSorter(const BookSorter&) = delete;
  BookSorter& operator=(const BookSorter&) = delete;

  // Hits whose book the state does not hold (deleted since the search ran) are left out and logged
  // as "book <id> disappeared".
  BookRowsPtr order(const PublishedSearch& search, BookSort sort, bool filtered, Logger* guiLogger = nullptr);
  // Whether ordering `search` by `sort` must make the collation keys of a large catalogue afresh (no
  // earlier state's keys of that column to reuse): seconds on a loaded machine.
  bool orderIsSlow(const PublishedSearch& search, BookSort sort, bool filtered) const;
  // The same rows in a quick approximation of that order (bytes in place of the collation), shown
  // while the exact order is made.
  BookRowsPtr roughOrder(const PublishedSearch& search, BookSort sort, bool filtered) const;

 private:
  struct ColumnOrder;
  std::shared_ptr<const ColumnOrder> columnOrder(const StatePtr& state, int column);

  QCollator collator_;
  // The orders of the latest state for the columns sorted by last; a few columns' keys for a large
  // catalogue are tens of megabytes, so not every column's are kept.
  static constexpr size_t ORDERS_KEPT = 2;
  // Below this many books the exact order comes within a frame or two; no rough one first.
  static constexpr size_t SLOW_ORDER_BOOKS = 50000;
  std::vector<std::shared_ptr<const ColumnOrder>> orders_;
};

// "1,980 books", "12 of 1,980 books", "1 book": what the line under the list says.
QString bookCountText(size_t shown, size_t total, bool filtered, const QLocale& locale = listLocale());

}  // namespace varbo
