#pragma once
// The book list and the search field above it, with the keys a catalogue's users expect: Ctrl+F
// (the window's), Escape clears the field, Down moves into the list, Enter in the list opens the
// book, and a click on the book already selected opens it again. GUI thread only.

#include <QLineEdit>
#include <QListView>
#include <QPersistentModelIndex>
#include <functional>

namespace varbo {

class BookListView : public QListView {
 public:
  BookListView();
  // Called with a row the user asks to open although the selection did not change: a click on the
  // selected row, or Enter. (A change of selection is the selection model's to report.)
  std::function<void(int row)> onOpen;
  // What the list says while it has no rows ("No books found.", "Loading the catalogue…").
  void setEmptyText(const QString& text);
  const QString& emptyText() const { return emptyText_; }
  // Focuses the list and selects (so opens) its current row, the first when none is current.
  void enterFromAbove();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // The row pressed on when it was already selected before the press.
  QPersistentModelIndex pressedSelected_;
  QString emptyText_;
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
