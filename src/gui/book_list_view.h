#pragma once
// The book list and the search field above it, with the keys a catalogue's users expect: Ctrl+F
// (the window's), Escape clears the field, Down moves into the list, Enter in the list opens the
// book, and a click on the book already selected opens it again. The list is a table of the books'
// fields; its header sorts (a click sorts by a column, a second click reverses, a third goes back to
// the automatic order) and its context menu chooses the columns shown. GUI thread only.

#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QTableView>
#include <array>
#include <functional>

#include "gui/book_order.h"

class QAction;
class QMenu;

namespace varbo {

class BookListView : public QTableView {
 public:
  BookListView();
  // Called with a row the user asks to open although the selection did not change: a click on the
  // selected row, or Enter. (A change of selection is the selection model's to report.)
  std::function<void(int row)> onOpen;
  // The user chose an order (a header click, or "Best match" in the header's menu).
  std::function<void(BookSort sort)> onSortChosen;
  // What the list says while it has no rows ("No books found.", "Loading the catalogue…").
  void setEmptyText(const QString& text);
  const QString& emptyText() const { return emptyText_; }
  // Focuses the list and selects (so opens) its current row, the first when none is current.
  void enterFromAbove();

  // Shows `sort` (as it applies to a query typed or not) in the header, without calling onSortChosen.
  void showSort(BookSort sort, bool filtered);
  // The checkable actions that show or hide the columns that may be hidden, and "Best match"; the
  // header's menu and the window's View menu share them.
  QAction* columnAction(int column) const { return columnActions_[static_cast<size_t>(column)]; }
  QAction* bestMatchAction() const { return bestMatch_; }
  // The header's context menu, as it would open now. For tests.
  QMenu* headerMenu();
  // Shows the first four columns and hides the rest; the title column stretches over what is left.
  void useDefaultColumns();
  // The columns' widths and which are shown were restored from the last run: keep them as they are.
  void keepColumnWidths();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void syncColumnActions();
  void fitColumns();

  // The row pressed on when it was already selected before the press.
  QPersistentModelIndex pressedSelected_;
  QString emptyText_;
  std::array<QAction*, COLUMN_COUNT> columnActions_{};
  QAction* bestMatch_ = nullptr;
  QMenu* headerMenu_ = nullptr;
  // The column widths follow the list's width until the user drags a divider.
  bool autoWidths_ = false;
  bool sizing_ = false;
};

class SearchField : public QLineEdit {
 public:
  SearchField();
  // Down was pressed in the field.
  std::function<void()> onDown;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace varbo
