#include "gui/book_list_model.h"

#include <algorithm>
#include <limits>

namespace varbo {

BookListModel::BookListModel(const GuiCore& core, Logger& guiLogger, QObject* parent)
    : QAbstractListModel(parent), core_(core), log_(guiLogger) {}

int BookListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

QVariant BookListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count_) return {};
  // The tooltip shows a title too long for the list's width whole.
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) return rowText(index.row());
  return {};
}

void BookListModel::refresh() {
  beginResetModel();
  int64_t count = core_.lookupSearchCount ? core_.lookupSearchCount() : 0;
  count_ = static_cast<int>(std::clamp<int64_t>(count, 0, std::numeric_limits<int>::max()));
  endResetModel();
}

QString BookListModel::rowText(int row) const {
  std::optional<std::string> bookId;
  if (core_.lookupSearchResult) bookId = core_.lookupSearchResult(row);
  if (!bookId) {
    log_.log("Book list refresh lagging behind search!");
    return {};
  }
  std::optional<Book> book;
  if (core_.lookupBook) book = core_.lookupBook(*bookId);
  if (!book) {
    log_.log("book", *bookId, "disappeared");
    return {};
  }
  return QString::fromStdString(book->Title);
}

}  // namespace varbo
