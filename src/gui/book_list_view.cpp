#include "gui/book_list_view.h"

#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "gui/pages/controls.h"

namespace varbo {

BookListView::BookListView() = default;

void BookListView::setEmptyText(const QString& text) {
  if (text == emptyText_) return;
  emptyText_ = text;
  // A screen reader hears why the list is empty.
  setAccessibleDescription(text);
  viewport()->update();
}

void BookListView::enterFromAbove() {
  setFocus(Qt::OtherFocusReason);
  if (model() == nullptr || model()->rowCount() == 0) return;
  // Focus alone may have made a row current without selecting it.
  QModelIndex index = currentIndex().isValid() ? currentIndex() : model()->index(0, 0);
  if (!selectionModel()->isSelected(index)) selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void BookListView::mousePressEvent(QMouseEvent* event) {
  QModelIndex index = indexAt(event->position().toPoint());
  bool wasSelected = index.isValid() && selectionModel() != nullptr && selectionModel()->isSelected(index);
  pressedSelected_ = wasSelected ? QPersistentModelIndex(index) : QPersistentModelIndex();
  QListView::mousePressEvent(event);
}

void BookListView::mouseReleaseEvent(QMouseEvent* event) {
  QPersistentModelIndex pressed = pressedSelected_;
  pressedSelected_ = QPersistentModelIndex();
  QListView::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton || !pressed.isValid()) return;
  if (indexAt(event->position().toPoint()) == QModelIndex(pressed) && onOpen) onOpen(pressed.row());
}

void BookListView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    if (currentIndex().isValid() && onOpen) onOpen(currentIndex().row());
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void BookListView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  if (model() == nullptr || model()->rowCount() > 0 || emptyText_.isEmpty()) return;
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  int margin = fontMetrics().height() / 2;
  painter.drawText(viewport()->rect().adjusted(margin, margin, -margin, -margin),
                   Qt::AlignTop | Qt::AlignHCenter | Qt::TextWordWrap, emptyText_);
}

SearchField::SearchField() { replaceLineBreaks(this); }

void SearchField::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Escape) {
    clear();
    event->accept();
    return;
  }
  if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Down && onDown) {
    onDown();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

}  // namespace varbo
