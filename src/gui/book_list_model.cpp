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
  int64_t count = core_.lookupSearchCount ? core_.lookupSearchCount() : 0;
  int next = static_cast<int>(std::clamp<int64_t>(count, 0, std::numeric_limits<int>::max()));
  // Rows come and go at the end only, and the rows that stay are marked changed, so the view redraws
  // what it shows and keeps its scroll position. A reset would make it forget both and lay out every
  // row again, once per search.
  if (next > count_) {
    beginInsertRows(QModelIndex(), count_, next - 1);
    count_ = next;
    endInsertRows();
  } else if (next < count_) {
    beginRemoveRows(QModelIndex(), next, count_ - 1);
    count_ = next;
    endRemoveRows();
  }
  if (count_ > 0) emit dataChanged(index(0), index(count_ - 1));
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
