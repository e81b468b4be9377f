/*
 * Lists recorded changes on two pages: those of one book, and the deleted books, which can be
 * restored from there. Both follow the same path: build creates the page and calls load, load
 * queries the core on a worker, and a posted task hands the answer to fill on the GUI thread. A
 * state change posts a task that loads again if the matching page is shown. On the deleted books
 * page the rows of the list and the entries of books_ share one order, and a row number is how a
 * selected row finds its book.
 */
#include "gui/pages/history_page.h"

#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <vector>
#include <QVBoxLayout>

#include "gui/pages/book_view_page.h"
#include "gui/pages/controls.h"
#include "gui/theme.h"
#include "settings/key_text.h"
#include "util/hex.h"

namespace varbo {
namespace {

// Stands in the order of BOOK_FIELD_LABELS, because fieldLabel uses an index found here to read
// there. The assertion below compares only the lengths, so the order has to be kept by hand.
constexpr const char* FIELD_NAMES[] = {"title", "author", "publisher", "year", "isbn", "scannable", "location"};
static_assert(std::size(FIELD_NAMES) == std::size(BOOK_FIELD_LABELS));

// For example, "isbn" is found at index 4 and gives "ISBN". A name that is not in the table is
// shown as it came.
QString fieldLabel(const std::string& field) {
  for (size_t i = 0; i < std::size(FIELD_NAMES); ++i) {
    if (field == FIELD_NAMES[i]) return QString::fromUtf8(BOOK_FIELD_LABELS[i]);
  }
  return QString::fromStdString(field);
}

// Without the placeholder, a cleared or newly filled field would leave one side of the arrow
// blank.
QString valueText(const std::string& value) {
  return value.empty() ? QStringLiteral("(empty)") : QString::fromStdString(value);
}

// A year set from nothing to 1937 reads "(empty) → 1937". For a creation the old value is ignored
// and for a deletion the new one, as the book did not exist on that side.
QString changeText(const BookChange& change) {
  static const QString arrow = QStringLiteral(" → ");
  if (change.creation) return QStringLiteral("(new book)") + arrow + valueText(change.newValue);
  if (change.deletion) return valueText(change.oldValue) + arrow + QStringLiteral("(deleted)");
  return valueText(change.oldValue) + arrow + valueText(change.newValue);
}

struct Column {
  QString title;
  QHeaderView::ResizeMode resize;
  Qt::TextElideMode elide;
};

// A list that fits the page's width: columns that hold long texts share the width left by the others
// and cut their texts with an ellipsis, whose cells then show the whole text as a tooltip.
QTreeWidget* makeList(const QString& name, const std::vector<Column>& columns) {
  auto* list = new QTreeWidget;
  list->setAccessibleName(name);
  list->setColumnCount(static_cast<int>(columns.size()));
  QStringList titles;
  for (const Column& column : columns) titles.append(column.title);
  list->setHeaderLabels(titles);
  list->setRootIsDecorated(false);
  // Lets the tree measure one row and use its height for all of them, which keeps long histories
  // quick to lay out. Each cell must therefore stay one line high.
  list->setUniformRowHeights(true);
  list->setAlternatingRowColors(true);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // setItemDelegate does not take ownership, so the list is made the parent and destroys the
  // delegate with itself.
  auto* delegate = new ElidingDelegate(list);
  // A stretched last section would override the resize mode given to the last column, and with it
  // the width that keepShareOfWidth sets.
  list->header()->setStretchLastSection(false);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    list->header()->setSectionResizeMode(i, columns[static_cast<size_t>(i)].resize);
    delegate->setElideMode(i, columns[static_cast<size_t>(i)].elide);
  }
  list->setItemDelegate(delegate);
  list->setMinimumHeight(240);
  return list;
}

// Keeps a column at `share` of the list's width as the list is resized (a stretched column beside
// it takes the rest), and no narrower than its title.
class ShareOfWidth : public QObject {
 public:
  // The list owns this object as its parent. The viewport is watched rather than the list because
  // its width leaves out the frame and a vertical scroll bar.
  ShareOfWidth(QTreeWidget* list, int column, double share) : QObject(list), list_(list), column_(column), share_(share) {
    list->viewport()->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      int least = list_->header()->sectionSizeHint(column_);
      // With a viewport 810 pixels wide and a share of 0.22, the column gets 178 pixels, or the
      // width of its title if that is larger. The column has to be in Interactive mode, since the
      // header sizes stretched and fitted columns itself.
      list_->header()->resizeSection(column_, std::max(least, static_cast<int>(list_->viewport()->width() * share_)));
    }
    // The event is only observed; returning true would keep the resize from the viewport.
    return false;
  }

 private:
  QTreeWidget* list_;
  int column_;
  double share_;
};

// The pointer is not kept because the list given as parent deletes the object.
void keepShareOfWidth(QTreeWidget* list, int column, double share) { new ShareOfWidth(list, column, share); }

// Every cell carries its whole text as its tooltip; the delegate shows it where the cell is cut.
QTreeWidgetItem* makeItem(const QStringList& texts) {
  // Belongs to nobody until the caller adds it to a list, which then owns it.
  auto* item = new QTreeWidgetItem(texts);
  for (int i = 0; i < texts.size(); ++i) item->setToolTip(i, texts[i]);
  return item;
}

QVBoxLayout* pageLayout(QWidget* page, const Theme& theme) {
  int padding = static_cast<int>(theme.Size("padding"));
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(padding * 2, padding * 2, padding * 2, padding * 2);
  return box;
}

}  // namespace

// Falls back to hexadecimal when the preferred encoding gives no text. The mark for the user's own
// key goes at the end, where cutting the middle of the cell leaves it visible.
QString keyForPeople(const Settings& settings, const PublicKey& key) {
  auto text = encodeBinaryByPreference(settings, key);
  QString shown = QString::fromStdString(text ? *text : toHex(key));
  auto own = settings.publicKey();
  if (own && *own == key) shown += QStringLiteral(" (me)");
  return shown;
}

// Takes milliseconds since 1970-01-01 UTC and shows them in this computer's time zone: 0 reads
// 1970-01-01 02:00:00 where the clock is then two hours ahead.
QString localTimeText(int64_t milliseconds) {
  return QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

HistoryPage::HistoryPage(const PageContext& context, const std::string& bookId) : context_(context), bookId_(bookId) {
  setAccessibleName(QStringLiteral("History"));
  auto* box = pageLayout(this, *context_.theme);
  heading_ = makeHeading(*context_.theme, QStringLiteral("History"), "subHeadingText");
  box->addWidget(heading_);
  // The same label serves for loading and for an empty result: fill replaces its text and hides it
  // when there are changes.
  empty_ = makeLabel(QStringLiteral("Loading the history…"));
  box->addWidget(empty_);
  list_ = makeList(QStringLiteral("Changes"), {{QStringLiteral("Time"), QHeaderView::ResizeToContents, Qt::ElideRight},
                                               {QStringLiteral("Field"), QHeaderView::ResizeToContents, Qt::ElideRight},
                                               {QStringLiteral("Change"), QHeaderView::Stretch, Qt::ElideRight},
                                               // A key loses its middle, so that "(me)" stays in sight.
                                               {QStringLiteral("By"), QHeaderView::Interactive, Qt::ElideMiddle}});
  // The change is what is read; the key beside it gets a share of the width, the rest on hover.
  keepShareOfWidth(list_, 3, 0.22);
  box->addWidget(list_, 1);
  QPushButton* back = makeButton(QStringLiteral("Back"), QStringLiteral("Back to Book"));
  connect(back, &QPushButton::clicked, this, [this] { context_.actions.openBook(bookId_); });
  box->addLayout(makeButtonRow({back}));
}

Page HistoryPage::build(const PageContext& context, const std::string& bookId) {
  auto* page = new HistoryPage(context, bookId);
  page->load();
  // Carries the book's id instead of the page. The page is looked up when the task runs, so a hook
  // of an earlier page reloads whichever history page of that book is shown by then.
  UpdateHook hook = [context, bookId](SubsystemChange change) {
    if (!change.Is(SCState)) return;
    context.actions.postToGui([context, bookId] {
      auto* shown = dynamic_cast<HistoryPage*>(context.actions.currentPage());
      if (shown != nullptr && shown->bookId_ == bookId) shown->load();
    });
  };
  Logger* log = context.guiLogger;
  return Page{page, std::move(hook), [log, bookId] { log->log("Loaded history page for book with id", bookId); }};
}

void HistoryPage::load() {
  // Without a history source the page is filled at once, on the calling thread, and reads as
  // having no changes.
  if (!context_.core->bookHistory) {
    fill({});
    return;
  }
  // The context and the id are copied since the page may be destroyed while the worker runs. The
  // guarded pointer is tested only in the task back on the GUI thread.
  context_.actions.runInBackground([context = context_, self = QPointer<HistoryPage>(this), bookId = bookId_] {
    std::vector<BookChange> changes = context.core->bookHistory(bookId);
    context.actions.postToGui([self, changes = std::move(changes)] {
      if (self) self->fill(changes);
    });
  });
}

void HistoryPage::fill(const std::vector<BookChange>& changes) {
  ++fills_;
  // A deleted book is no longer in the catalogue, so its title has to come from the changes
  // instead.
  std::optional<Book> book = context_.core->lookupBook ? context_.core->lookupBook(bookId_) : std::nullopt;
  std::string title = book ? book->Title : std::string();
  for (const BookChange& change : changes) {
    if (!title.empty()) break;
    // A deletion carries the title in its old value. For a deleted book called "Emma" the heading
    // becomes "History of Emma"; an empty title is passed over and the search goes on with the
    // next change.
    if (change.field == "title") title = change.deletion ? change.oldValue : change.newValue;
  }
  QString heading = title.empty() ? QStringLiteral("History")
                                  : QStringLiteral("History of %1").arg(QString::fromStdString(title));
  heading_->setValue(heading);
  // Clearing also deletes the items of the previous fill, so no pointer to a row may be kept
  // across a reload.
  list_->clear();
  QList<QTreeWidgetItem*> items;
  for (const BookChange& change : changes) {
    items.append(makeItem({localTimeText(change.time), fieldLabel(change.field), changeText(change),
                           keyForPeople(*context_.settings, change.actor)}));
  }
  list_->addTopLevelItems(items);
  empty_->setText(QStringLiteral("No changes recorded."));
  empty_->setVisible(changes.empty());
}

DeletedBooksPage::DeletedBooksPage(const PageContext& context) : context_(context) {
  setAccessibleName(QStringLiteral("Deleted Books"));
  auto* box = pageLayout(this, *context_.theme);
  box->addWidget(makeHeading(*context_.theme, QStringLiteral("Deleted Books"), "subHeadingText"));
  empty_ = makeLabel(QStringLiteral("Loading the deleted books…"));
  box->addWidget(empty_);
  list_ = makeList(QStringLiteral("Deleted Books List"),
                   {{QStringLiteral("Title"), QHeaderView::Stretch, Qt::ElideRight},
                    {QStringLiteral("Author"), QHeaderView::Stretch, Qt::ElideRight},
                    {QStringLiteral("Location"), QHeaderView::Stretch, Qt::ElideRight},
                    {QStringLiteral("Deleted"), QHeaderView::ResizeToContents, Qt::ElideRight},
                    {QStringLiteral("By"), QHeaderView::Interactive, Qt::ElideMiddle}});
  keepShareOfWidth(list_, 4, 0.2);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  box->addWidget(list_, 1);
  restoreButton_ = makeButton(QStringLiteral("Restore Book"));
  connect(restoreButton_, &QPushButton::clicked, this, [this] { restoreSelected(); });
  // The button follows the selection, and the call at the end of the constructor disables it while
  // the list is still empty.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { updateButton(); });
  box->addLayout(makeButtonRow({restoreButton_}));
  updateButton();
}

Page DeletedBooksPage::build(const PageContext& context) {
  auto* page = new DeletedBooksPage(context);
  page->load();
  UpdateHook hook = [context](SubsystemChange change) {
    if (!change.Is(SCState)) return;
    context.actions.postToGui([context] {
      auto* shown = dynamic_cast<DeletedBooksPage*>(context.actions.currentPage());
      // While a restore runs the list is left as it is; the task posted by restoreSelected then
      // opens the book or reports the error.
      if (shown != nullptr && !shown->busy_) shown->load();
    });
  };
  Logger* log = context.guiLogger;
  return Page{page, std::move(hook), [log] { log->log("Loaded deleted books page"); }};
}

void DeletedBooksPage::load() {
  if (!context_.core->deletedBooks) {
    fill({});
    return;
  }
  context_.actions.runInBackground([context = context_, self = QPointer<DeletedBooksPage>(this)] {
    std::vector<DeletedBook> books = context.core->deletedBooks();
    // The lambda is mutable so that the captured list can be moved on into fill, which keeps it as
    // books_.
    context.actions.postToGui([self, books = std::move(books)]() mutable {
      if (self) self->fill(std::move(books));
    });
  });
}

void DeletedBooksPage::fill(std::vector<DeletedBook> books) {
  ++fills_;
  // Keep the selection on the same book across a reload.
  std::string selected;
  // The row number refers to the books_ of the previous fill, so the id must be read before books_
  // is replaced and the list cleared.
  if (auto* item = list_->currentItem(); item != nullptr && list_->indexOfTopLevelItem(item) >= 0) {
    selected = books_.at(static_cast<size_t>(list_->indexOfTopLevelItem(item))).last.Id;
  }
  books_ = std::move(books);
  list_->clear();
  for (const DeletedBook& d : books_) {
    QTreeWidgetItem* item =
        makeItem({QString::fromStdString(d.last.Title), QString::fromStdString(d.last.Author),
                  QString::fromStdString(d.last.Location), localTimeText(d.deletedAt),
                  keyForPeople(*context_.settings, d.deletedBy)});
    list_->addTopLevelItem(item);
    // The match is by id because a reload can shift rows. If the book has left the list, no row
    // matches and the earlier selection is not carried over.
    if (d.last.Id == selected) list_->setCurrentItem(item);
  }
  empty_->setText(QStringLiteral("No deleted books."));
  empty_->setVisible(books_.empty());
  updateButton();
}

void DeletedBooksPage::updateButton() {
  // The button needs both a selected row and no restore under way, so this has to be called after
  // either of them changes.
  restoreButton_->setEnabled(!busy_ && !list_->selectedItems().isEmpty());
}

void DeletedBooksPage::restoreSelected() {
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  // Repeats the button's conditions, so a call that arrives in another way cannot start a second
  // restore or read a missing row.
  if (busy_ || selected.isEmpty()) return;
  int row = list_->indexOfTopLevelItem(selected.first());
  if (row < 0 || static_cast<size_t>(row) >= books_.size()) return;
  // The worker gets a copy of the id, not the row, as row numbers lose their meaning once the list
  // is filled again.
  std::string bookId = books_[static_cast<size_t>(row)].last.Id;
  busy_ = true;
  updateButton();
  context_.actions.runInBackground([context = context_, self = QPointer<DeletedBooksPage>(this), bookId] {
    // A core without restoreBook yields an error, which takes the same way to the dialog as a
    // refused restore.
    Result<std::vector<Transaction>> batch =
        context.core->restoreBook ? context.core->restoreBook(bookId) : fail("Restoring books is not available.");
    if (batch && context.core->evaluateTransactions) context.core->evaluateTransactions(std::move(*batch));
    std::optional<std::string> error;
    // The batch still counts as a success after its transactions were moved out, so an error is
    // read only when restoreBook failed.
    if (!batch) error = batch.error().text();
    context.actions.postToGui([context, self, bookId, error] {
      if (!self) return;
      // Cleared before the check of the shown page, so that a page which is not shown does not
      // stay busy.
      self->busy_ = false;
      // If the user has moved on, neither the restored book nor an error dialog interrupts the
      // page now shown.
      if (context.actions.currentPage() != self.data()) return;
      if (!error) {
        context.actions.openBook(bookId);
        return;
      }
      // Clearing the flag alone does not touch the button; this enables it again so the user can
      // retry.
      self->updateButton();
      context.actions.showError(QString::fromStdString(*error));
    });
  });
}

}  // namespace varbo
