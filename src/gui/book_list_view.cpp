/*
 * Presents the book table and the search field, and turns clicks, keys and header actions into the
 * callbacks onOpen, onSortChosen and onDown, each of which may be left unset. A sort choice goes
 * out through onSortChosen, while showSort displays an order with the header's signals blocked, so
 * the two do not feed each other. The header holds which columns are hidden, and syncColumnActions
 * copies that to the checkable actions. Two flags govern the widths: autoWidths_ lets fitColumns
 * size the columns, and sizing_ marks those changes as the view's own.
 */
#include "gui/book_list_view.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>

#include "gui/pages/controls.h"

namespace varbo {
namespace {

// The list shows focus on the whole current row (paintEvent), not on one of its cells.
class RowFocusDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // The view marks the current cell with the focus bit before it asks the delegate to paint.
  // Clearing the bit in the option used for painting drops the cell's frame and leaves the other
  // state bits, such as selection, alone.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~QStyle::State_HasFocus;
  }
};

}  // namespace

BookListView::BookListView() {
  // setItemDelegate takes no ownership, so the view is made the delegate's parent and deletes it.
  setItemDelegate(new RowFocusDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  setCornerButtonEnabled(false);
  // Tab moves on to the next widget instead of stepping through the cells.
  setTabKeyNavigation(false);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalHeader()->hide();
  verticalHeader()->setAccessibleName(QStringLiteral("Book List Rows"));
  // Every row one line high: the view never measures a row, however many there are.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // One and a half text lines: a font 16 pixels high gives rows of 24.
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + fontMetrics().height() / 2);

  QHeaderView* header = horizontalHeader();
  header->setAccessibleName(QStringLiteral("Book List Columns"));
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Ascending, descending, then back to the automatic order.
  header->setSortIndicatorClearable(true);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setMinimumSectionSize(fontMetrics().horizontalAdvance(QStringLiteral("0000")));
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  // The signal also comes when fitColumns or the stretching title resizes a section, so a drag is
  // recognised by a mouse button being down while sizing_ is off.
  QObject::connect(header, &QHeaderView::sectionResized, this, [this](int, int, int) {
    // A divider dragged by the user: from now on the widths are the user's.
    if (!sizing_ && horizontalHeader()->isVisible() && QApplication::mouseButtons() != Qt::NoButton) autoWidths_ = false;
  });
  QObject::connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int section, Qt::SortOrder order) {
    BookSort sort;
    // A cleared indicator reports a section outside the columns; `sort` then keeps its default
    // column of -1, the automatic order.
    if (section >= 0 && section < COLUMN_COUNT) sort = BookSort{section, order == Qt::DescendingOrder};
    if (onSortChosen) onSortChosen(sort);
  });

  for (int column = 0; column < COLUMN_COUNT; ++column) {
    auto* action = new QAction(columnName(column), this);
    action->setCheckable(true);
    // Set before toggled is connected below, so the initial check marks do not hide columns or
    // refit widths.
    action->setChecked(column < DEFAULT_COLUMNS_SHOWN);
    // The titles are what a row is; the list never hides them.
    action->setEnabled(column != COLUMN_TITLE);
    QObject::connect(action, &QAction::toggled, this, [this, column](bool shown) {
      setColumnHidden(column, !shown);
      fitColumns();
    });
    columnActions_[static_cast<size_t>(column)] = action;
  }
  bestMatch_ = new QAction(QStringLiteral("Best Match First"), this);
  bestMatch_->setCheckable(true);
  bestMatch_->setToolTip(QStringLiteral("Order the books by how well they match the search"));
  // triggered comes from the user's choice and not from setChecked, so showSort can update the
  // check mark without this handler reporting a new order.
  QObject::connect(bestMatch_, &QAction::triggered, this, [this] {
    if (onSortChosen) onSortChosen(BookSort{});
  });

  headerMenu_ = new QMenu(this);
  headerMenu_->setAccessibleName(QStringLiteral("Columns"));
  headerMenu_->addAction(bestMatch_);
  headerMenu_->addSeparator();
  for (QAction* action : columnActions_) headerMenu_->addAction(action);
  QObject::connect(header, &QHeaderView::customContextMenuRequested, this,
                   [this, header](const QPoint& at) { headerMenu()->popup(header->viewport()->mapToGlobal(at)); });
}

// Refreshes the check marks on each call, because columns can be hidden or shown without going
// through the actions.
QMenu* BookListView::headerMenu() {
  syncColumnActions();
  return headerMenu_;
}

void BookListView::syncColumnActions() {
  for (int column = 0; column < COLUMN_COUNT; ++column) {
    QAction* action = columnActions_[static_cast<size_t>(column)];
    // Without the blocker, setChecked would emit toggled, whose handler hides or shows the column
    // and refits the widths again.
    QSignalBlocker quiet(action);
    action->setChecked(!isColumnHidden(column));
  }
}

// Expects a model to be set already: the header takes its sections from the model's columns, and
// hiding or stretching needs sections to act on.
void BookListView::useDefaultColumns() {
  QHeaderView* header = horizontalHeader();
  for (int column = 0; column < COLUMN_COUNT; ++column) setColumnHidden(column, column >= DEFAULT_COLUMNS_SHOWN);
  header->setSectionResizeMode(QHeaderView::Interactive);
  // The title takes what the other columns leave; the user widens the others by dragging.
  header->setSectionResizeMode(COLUMN_TITLE, QHeaderView::Stretch);
  // Must come before fitColumns, which returns at once while the flag is off. This also ends the
  // effect of an earlier drag by the user.
  autoWidths_ = true;
  fitColumns();
  syncColumnActions();
}

// With the flag off, later resize events leave the restored widths alone. Only the check marks
// need to catch up with the restored columns.
void BookListView::keepColumnWidths() {
  autoWidths_ = false;
  syncColumnActions();
}

void BookListView::fitColumns() {
  if (!autoWidths_) return;
  // Until the user drags a divider, each column takes its share of the list's width, up to a width
  // that shows a usual value whole, so a narrow list still shows some of every title.
  const int em = fontMetrics().horizontalAdvance(QLatin1Char('M'));
  const int width = viewport()->width();
  struct Share {
    double part;
    int most;
  };
  // Indexed by column: the fraction of the viewport's width, then the upper limit in pixels. The
  // title's entry is zero because the loop below starts at column 1.
  const Share shares[COLUMN_COUNT] = {{0, 0},           {0.24, 12 * em}, {0.1, 4 * em}, {0.18, 9 * em},
                                      {0.18, 10 * em}, {0.16, 9 * em},  {0.1, 6 * em}};
  // A year is four digits: never fewer shown, with room for the header's sort arrow.
  QFont bold = horizontalHeader()->font();
  bold.setBold(true);
  const int yearWidth = QFontMetrics(bold).horizontalAdvance(QStringLiteral("Year")) + 2 * em;
  // resizeSection emits sectionResized before it returns. If a mouse button is down then, the
  // handler would take the change for a drag and switch automatic widths off.
  sizing_ = true;
  for (int column = 1; column < COLUMN_COUNT; ++column) {
    // With an em of 10 pixels, the author column gets min(120, 240) = 120 in a viewport 1000 wide,
    // and min(120, 72) = 72 in one 300 wide.
    int size = std::min(shares[column].most, static_cast<int>(width * shares[column].part));
    if (column == COLUMN_YEAR) size = yearWidth;
    // The minimum also covers a viewport that has no width yet, where the share comes to 0.
    horizontalHeader()->resizeSection(column, std::max(size, horizontalHeader()->minimumSectionSize()));
  }
  sizing_ = false;
}

void BookListView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  fitColumns();
}

// The arrow follows the resolved order and the check mark the order asked for. With column -1 and
// no query the arrow stands on the title, ascending; with a query no column has one and Best Match
// First is checked.
void BookListView::showSort(BookSort sort, bool filtered) {
  BookSort shown = effectiveSort(sort, filtered);
  QHeaderView* header = horizontalHeader();
  {
    // setSortIndicator would otherwise emit sortIndicatorChanged and so report this order through
    // onSortChosen as if the user had picked it.
    QSignalBlocker quiet(header);
    header->setSortIndicator(shown.column, shown.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  }
  header->viewport()->update();
  // Without a query there is nothing to match: the automatic order is by title then.
  bestMatch_->setChecked(sort.column < 0 && filtered);
  bestMatch_->setEnabled(filtered);
}

void BookListView::setEmptyText(const QString& text) {
  // Setting the same text again costs neither a repaint nor a change of the accessible
  // description.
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
  // A current row that is already selected is left as it is, which also preserves a selection of
  // several rows.
  if (!selectionModel()->isSelected(index)) {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
}

void BookListView::mousePressEvent(QMouseEvent* event) {
  QModelIndex index = indexAt(event->position().toPoint());
  // Read before the base class handles the press, since that changes the selection and would make
  // every pressed row look selected. A press with a modifier extends or toggles the selection, so
  // it does not count.
  bool wasSelected = index.isValid() && selectionModel() != nullptr && selectionModel()->isSelected(index) &&
                     event->modifiers() == Qt::NoModifier;
  // A persistent index follows its row if rows are inserted or removed before the release, and
  // turns invalid if the row itself is removed.
  pressedSelected_ = wasSelected ? QPersistentModelIndex(index) : QPersistentModelIndex();
  QTableView::mousePressEvent(event);
}

void BookListView::mouseReleaseEvent(QMouseEvent* event) {
  // Taken and cleared first, so that one press can open at most once, whatever the release leads
  // to.
  QPersistentModelIndex pressed = pressedSelected_;
  pressedSelected_ = QPersistentModelIndex();
  QTableView::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton || !pressed.isValid()) return;
  // A release over another row, or below the last one where indexAt gives row -1, opens nothing.
  if (indexAt(event->position().toPoint()).row() == pressed.row() && onOpen) onOpen(pressed.row());
}

void BookListView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    if (currentIndex().isValid() && onOpen) onOpen(currentIndex().row());
    // Accepted even when no row is current, so a plain Enter does not travel on to the parent
    // widget.
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void BookListView::paintEvent(QPaintEvent* event) {
  QTableView::paintEvent(event);
  if (hasFocus() && currentIndex().isValid()) {
    QRect row = visualRect(currentIndex());
    // visualRect covers one cell; the frame is widened to the whole viewport, whatever the
    // horizontal scroll position.
    row.setLeft(0);
    row.setRight(viewport()->width() - 1);
    // This painter ends with the block, before the one below is created: a widget can have only
    // one active painter at a time.
    QPainter painter(viewport());
    painter.setPen(QPen(palette().color(QPalette::Text), 1, Qt::DotLine));
    // A one-pixel outline reaches one pixel past the rectangle's size. In a viewport 300 wide the
    // adjusted right edge is 298, so the line falls on pixel 299, the last visible one.
    painter.drawRect(row.adjusted(0, 0, -1, -1));
  }
  if (model() == nullptr || model()->rowCount() > 0 || emptyText_.isEmpty()) return;
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  int margin = fontMetrics().height() / 2;
  painter.drawText(viewport()->rect().adjusted(margin, margin, -margin, -margin),
                   Qt::AlignTop | Qt::AlignHCenter | Qt::TextWordWrap, emptyText_);
}

SearchField::SearchField() { replaceLineBreaks(this); }

// Handled keys are accepted and stop here. Down without an onDown callback, and either key with a
// modifier, go to the line edit as usual.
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
