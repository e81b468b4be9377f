#pragma once
// The rows of the book list: one ordering of one published search (BookRows, built off the GUI
// thread), one column per field of a book. The model holds the rows it shows, so a row always shows
// the book it stood for when the rows were made, until the next ordering replaces them.
//
// Threads: GUI thread only (Qt models are).

#include <QAbstractTableModel>
#include <string>

#include "gui/book_order.h"

namespace varbo {

class BookListModel : public QAbstractTableModel {
 public:
  explicit BookListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Shows `rows` in place of the rows shown. Never resets: rows are inserted or removed at the end
  // and the rest reported changed, so the view keeps its scroll position and the work here is that
  // of the rows in view, however long the list.
  void setRows(BookRowsPtr rows);
  const BookRowsPtr& rows() const { return rows_; }

  // The book id of `row`, or "" beyond the rows.
  std::string bookIdAt(int row) const;
  // The row showing the book `bookId`, or -1.
  int rowOf(const std::string& bookId) const;
  // The line under the list ("12 of 1,980 books"); empty before the first rows.
  QString countText() const;

 private:
  const Book* bookAt(int row) const;

  BookRowsPtr rows_;
  int count_ = 0;
};

}  // namespace varbo
