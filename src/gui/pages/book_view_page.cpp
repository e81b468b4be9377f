/*
 * Builds the page of one book from a copy of it and keeps that copy as the measure of change. The
 * hook made in build compares the catalogue with the copy when state changes, and a difference
 * sends refreshShown to the GUI thread, which compares once more before reopening the book.
 * Deletion goes the other way: a worker computes and evaluates the transactions, then a posted
 * task leaves the page or shows the error. The busy flag ties the two paths together, since a
 * refresh is refused while a deletion runs and made up for after a failed one.
 */
#include "gui/pages/book_view_page.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

#include "gui/pages/controls.h"
#include "gui/pages/simple_pages.h"
#include "gui/theme.h"

namespace varbo {
BookViewPage::BookViewPage(const PageContext& context, const std::string& bookId, const Book& target)
    : context_(context), bookId_(bookId), target_(target) {
  setAccessibleName(QStringLiteral("Book"));
  int padding = static_cast<int>(context_.theme->Size("padding"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(padding * 2, padding * 2, padding * 2, padding * 2);
  // The title leads the page in the larger face; the form below still lists it with the rest.
  QLabel* heading = makeHeading(*context_.theme, QString::fromStdString(target_.Title));
  heading->setObjectName(QStringLiteral("bookHeading"));
  page->addWidget(heading);
  QFormLayout* form = makeForm();
  // The labels set the number of rows and BOOK_FIELDS, an array of member pointers, is read at the
  // same index. A field added to one array must be added to the other at the same place, or labels
  // and values drift apart.
  for (int row = 0; row < static_cast<int>(std::size(BOOK_FIELD_LABELS)); ++row) {
    auto* value = new ValueLabel(QString::fromStdString(target_.*BOOK_FIELDS[row]));
    QLabel* label = makeFormLabel(QString::fromUtf8(BOOK_FIELD_LABELS[row]));
    label->setBuddy(value);
    form->addRow(label, value);
  }
  page->addLayout(form);

  editButton_ = makeButton(QStringLiteral("Edit Book"));
  deleteButton_ = makeButton(QStringLiteral("Delete Book"));
  connect(editButton_, &QPushButton::clicked, this, [this] { context_.actions.editBook(bookId_); });
  connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteBook(); });
  QPushButton* historyButton = makeButton(QStringLiteral("History"), QStringLiteral("Book History"));
  connect(historyButton, &QPushButton::clicked, this, [this] { context_.actions.openHistory(bookId_); });
  page->addLayout(makeButtonRow({editButton_, deleteButton_, historyButton}));
  page->addStretch();
}

Page BookViewPage::build(const PageContext& context, const std::string& bookId) {
  // A core without lookupBook is treated like a catalogue without the book. The hook and
  // refreshShown call lookupBook unchecked, because a BookViewPage is made only after this lookup
  // succeeded.
  std::optional<Book> book = context.core->lookupBook ? context.core->lookupBook(bookId) : std::nullopt;
  if (!book) {
    context.guiLogger->log("Attempted to load view page for with id", bookId, "it was not found");
    return buildNotFoundPage(*context.theme, *context.guiLogger);
  }
  auto* page = new BookViewPage(context, bookId, *book);
  // Holds the id and the book as shown but no pointer to the page, so it can still run after the
  // page is gone.
  UpdateHook hook = [context, bookId, shown = *book](SubsystemChange change) {
    if (!change.Is(SCState)) return;
    // Most changes concern other books; only a change of this one is worth a trip to the GUI thread,
    // which looks again there.
    if (context.core->lookupBook(bookId) == std::optional<Book>(shown)) return;
    context.actions.postToGui([context, bookId] { refreshShown(context, bookId); });
  };
  Logger* log = context.guiLogger;
  return Page{page, std::move(hook), [log, bookId] { log->log("(Re)Loaded view page for book with id", bookId); }};
}

void BookViewPage::refreshShown(const PageContext& context, const std::string& bookId) {
  auto* shown = dynamic_cast<BookViewPage*>(context.actions.currentPage());
  // The cast gives null when another kind of page, or none, is shown. A busy page is left alone
  // because its own deletion changes the catalogue too, and the task posted by deleteBook decides
  // what follows.
  if (shown == nullptr || shown->bookId_ != bookId || shown->busy_) return;
  // A book that is gone compares as different from the shown copy, so a deletion made elsewhere
  // also passes this check.
  if (context.core->lookupBook(bookId) == std::optional<Book>(shown->target_)) return;
  context.actions.openBook(bookId);
}

void BookViewPage::setBusy(bool busy) {
  busy_ = busy;
  editButton_->setEnabled(!busy);
  deleteButton_->setEnabled(!busy);
}

void BookViewPage::deleteBook() {
  if (busy_) return;
  setBusy(true);
  // The evaluation may wait seconds for the ledger: a worker does it, and the GUI thread then decides
  // what to show, from what is shown by then.
  context_.actions.runInBackground([context = context_, self = QPointer<BookViewPage>(this), target = target_] {
    // An empty second state makes the difference a deletion: from the copy shown on the page to no
    // book.
    std::optional<Book> none;
    Result<std::vector<Transaction>> deletion =
        context.core->diffBooks ? context.core->diffBooks(target, none) : fail("Editing books is not available.");
    if (deletion && context.core->evaluateTransactions) context.core->evaluateTransactions(std::move(*deletion));
    std::optional<std::string> error;
    // Moving the transactions out above leaves the result in its success state, so this test still
    // tells success from failure.
    if (!deletion) error = deletion.error().text();
    context.actions.postToGui([context, self, error] {
      // The page may have been destroyed while the worker ran, and the pointer is then null.
      if (!self) return;
      bool shown = context.actions.currentPage() == self.data();
      // On success the shown page stays busy, so its buttons remain disabled until it is replaced.
      // A page no longer shown is merely released, and whatever the user opened meanwhile stays.
      if (!error) {
        if (shown) {
          context.actions.openNothing();
          return;
        }
        self->setBusy(false);
        return;
      }
      // Must come before refreshShown below, which does nothing on a busy page.
      self->setBusy(false);
      if (!shown) return;
      context.actions.showError(QString::fromStdString(*error));
      // Changes that came in while the deletion was under way were held back.
      refreshShown(context, self->bookId_);
    });
  });
}

}  // namespace varbo
