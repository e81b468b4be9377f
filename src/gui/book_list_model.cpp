#include "gui/book_list_model.h"

#include <algorithm>
#include <limits>

namespace varbo {

BookListModel::BookListModel(QObject* parent) : QAbstractTableModel(parent) {}

int BookListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

int BookListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

const Book* BookListModel::bookAt(int row) const {
  // Between new rows and the count's change (setRows) the rows may be fewer than the count.
  if (!rows_ || row < 0 || row >= count_ || static_cast<size_t>(row) >= rows_->rows.size()) return nullptr;
  return rows_->rows[static_cast<size_t>(row)];
}

QVariant BookListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.column() >= COLUMN_COUNT) return {};
  const Book* book = bookAt(index.row());
  if (book == nullptr) return {};
  // The tooltip shows a value too long for its column whole.
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
    return QString::fromStdString(columnValue(*book, index.column()));
  }
  return {};
}

QVariant BookListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return columnName(section);
  if (role == Qt::ToolTipRole) return QStringLiteral("Sort by %1").arg(columnName(section));
  // A first click sorts A to Z (Qt's own first is Z to A).
  if (role == Qt::InitialSortOrderRole) return QVariant::fromValue(Qt::AscendingOrder);
  return {};
}

void BookListModel::setRows(BookRowsPtr rows) {
  size_t size = rows ? rows->rows.size() : 0;
  int next = static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max()));
  // The new rows are in place before the count changes, so every row that stays reads the same
  // before and after the insertion or removal that the view hears of.
  rows_ = std::move(rows);
  if (next > count_) {
    beginInsertRows(QModelIndex(), count_, next - 1);
    count_ = next;
    endInsertRows();
  } else if (next < count_) {
    beginRemoveRows(QModelIndex(), next, count_ - 1);
    count_ = next;
    endRemoveRows();
  }
  if (count_ > 0) emit dataChanged(index(0, 0), index(count_ - 1, COLUMN_COUNT - 1));
}

std::string BookListModel::bookIdAt(int row) const {
  const Book* book = bookAt(row);
  return book ? book->Id : std::string();
}

int BookListModel::rowOf(const std::string& bookId) const {
  for (int row = 0; row < count_; ++row) {
    if (rows_->rows[static_cast<size_t>(row)]->Id == bookId) return row;
  }
  return -1;
}

QString BookListModel::countText() const {
  if (!rows_) return {};
  return bookCountText(rows_->rows.size(), rows_->bookCount, rows_->filtered);
}

}  // namespace varbo
