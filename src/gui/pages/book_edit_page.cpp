#include "gui/pages/book_edit_page.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cctype>
#include <set>

#include "gui/pages/book_view_page.h"
#include "gui/pages/controls.h"
#include "gui/theme.h"

namespace varbo {
namespace {

constexpr int ISBN_ROW = 4;
// The rows a lookup may fill: title, author, publisher, year and ISBN.
constexpr int LOOKUP_ROWS = 5;
constexpr int LOCATION_ROW = 6;

// An ISBN as typed, reduced to what tells two ISBNs apart: hyphens, spaces and letter case go.
std::string isbnKey(const std::string& isbn) {
  std::string key;
  for (char c : isbn) {
    if (std::isalnum(static_cast<unsigned char>(c))) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

}  // namespace

BookEditPage::BookEditPage(const PageContext& context, const std::string& bookId, std::optional<Book> target)
    : context_(context), bookId_(bookId), target_(std::move(target)) {
  setAccessibleName(adding() ? QStringLiteral("Add Book") : QStringLiteral("Edit Book"));
  int padding = static_cast<int>(context_.theme->Size("padding"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(padding * 2, padding * 2, padding * 2, padding * 2);
  QFormLayout* form = makeForm();
  // Entries are one line high: their labels line up with the text, not with the entry's top.
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (int row = 0; row < static_cast<int>(entries_.size()); ++row) {
    QString name = QString::fromUtf8(BOOK_FIELD_LABELS[row]);
    QLineEdit* entry = makeEntry(name);
    if (target_) entry->setText(QString::fromStdString((*target_).*BOOK_FIELDS[row]));
    entry->setCursorPosition(0);
    entries_[row] = entry;
    QLabel* label = makeLabel(name);
    label->setBuddy(entry);
    if (row != ISBN_ROW) {
      form->addRow(label, entry);
      continue;
    }
    isbnEntry_ = entry;
    autofillButton_ = makeButton(QStringLiteral("Autofill"), QStringLiteral("Autofill from ISBN"));
    connect(autofillButton_, &QPushButton::clicked, this, [this] { autofill(isbnEntry_->text()); });
    connect(isbnEntry_, &QLineEdit::returnPressed, this, [this] { autofill(isbnEntry_->text()); });
    auto* isbnRow = new QHBoxLayout;
    isbnRow->setContentsMargins(0, 0, 0, 0);
    isbnRow->addWidget(isbnEntry_, 1);
    isbnRow->addWidget(autofillButton_);
    form->addRow(label, isbnRow);
  }
  page->addLayout(form);
  completeLocations();

  saveButton_ = makeButton(QStringLiteral("Save Book"));
  cancelButton_ =
      makeButton(QStringLiteral("Cancel"), adding() ? QStringLiteral("Cancel Adding") : QStringLiteral("Cancel Editing"));
  connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
  page->addLayout(makeButtonRow({saveButton_, cancelButton_}));
  page->addStretch();
}

Page BookEditPage::build(const PageContext& context, const std::string& bookId) {
  std::optional<Book> target = context.core->lookupBook ? context.core->lookupBook(bookId) : std::nullopt;
  auto* page = new BookEditPage(context, bookId, target);
  Logger* log = context.guiLogger;
  bool adding = !target;
  // The user is typing: no change of the catalogue replaces or refills this page.
  return Page{page, [](SubsystemChange) {}, [log, bookId, adding] {
                if (adding) {
                  log->log("Add book page set");
                } else {
                  log->log("Loaded edit page for book with id", bookId);
                }
              }};
}

void BookEditPage::autofill(const QString& isbn) {
  if (lookingUp_) return;
  if (!context_.core->lookupISBN) {
    context_.actions.showError(QStringLiteral("The book lookup is not available."));
    return;
  }
  setLookingUp(true);
  context_.actions.runInBackground([context = context_, self = QPointer<BookEditPage>(this), isbn] {
    std::expected<Book, LookupError> answer = context.core->lookupISBN(isbn.toStdString());
    context.actions.postToGui([context, self, isbn, answer = std::move(answer)] {
      if (!self) return;
      self->setLookingUp(false);
      // The user has moved on: an answer for a page no longer shown changes nothing.
      if (context.actions.currentPage() != self.data()) return;
      if (!answer) {
        // The lookup logged its own words; the person reads what happened in plain ones.
        context.actions.showError(QString::fromStdString(plainLookupText(answer.error().kind)));
        return;
      }
      self->fill(*answer, isbn);
    });
  });
}

void BookEditPage::fill(const Book& answer, const QString& typedIsbn) {
  for (int row = 0; row < LOOKUP_ROWS; ++row) {
    QString value = QString::fromStdString(answer.*BOOK_FIELDS[row]);
    // The ISBN the user typed, trimmed; the lookup's own copy may be escaped for its query.
    if (row == ISBN_ROW && !value.isEmpty()) value = typedIsbn.trimmed();
    // An empty answer keeps what the entry holds.
    if (value.isEmpty()) continue;
    entries_[row]->setText(value);
    entries_[row]->setCursorPosition(0);
  }
}

void BookEditPage::setLookingUp(bool on) {
  lookingUp_ = on;
  autofillButton_->setEnabled(!on);
  autofillButton_->setText(on ? QStringLiteral("Looking Up…") : QStringLiteral("Autofill"));
  autofillButton_->setAccessibleDescription(on ? QStringLiteral("Looking up the ISBN") : QString());
  // Read-only, not disabled: the ISBN stays readable and focused while the answer is awaited.
  isbnEntry_->setReadOnly(on);
  isbnEntry_->setAccessibleDescription(on ? QStringLiteral("Looking up this ISBN") : QString());
}

void BookEditPage::setSaving(bool on) {
  saving_ = on;
  saveButton_->setEnabled(!on);
  cancelButton_->setEnabled(!on);
}

void BookEditPage::completeLocations() {
  StatePtr state = context_.core->currentState ? context_.core->currentState() : nullptr;
  if (!state) return;
  std::set<QString> used;
  for (const auto& [id, book] : state->Books) {
    if (!book.Location.empty()) used.insert(QString::fromStdString(book.Location));
  }
  auto* completer = new QCompleter(QStringList(used.begin(), used.end()), entries_[LOCATION_ROW]);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  completer->setCompletionMode(QCompleter::PopupCompletion);
  // The theme draws a completion popup with a frame, as a window of its own.
  completer->popup()->setObjectName(QStringLiteral("completionPopup"));
  completer->popup()->setAccessibleName(QStringLiteral("Locations"));
  entries_[LOCATION_ROW]->setCompleter(completer);
}

std::optional<std::string> BookEditPage::duplicateTitle(const std::string& isbn) const {
  std::string key = isbnKey(isbn);
  StatePtr state = context_.core->currentState ? context_.core->currentState() : nullptr;
  if (key.empty() || !state) return std::nullopt;
  std::optional<std::string> title;
  for (const auto& [id, book] : state->Books) {
    // The smallest title, so that the question names the same book every time.
    if (isbnKey(book.Isbn) == key && (!title || book.Title < *title)) title = book.Title;
  }
  return title;
}

void BookEditPage::save() {
  if (saving_ || asking_) return;
  if (adding()) {
    if (auto title = duplicateTitle(isbnEntry_->text().toStdString())) {
      asking_ = true;
      auto* box = new QMessageBox(
          QMessageBox::Question, QStringLiteral("Duplicate ISBN"),
          QStringLiteral("This ISBN is already in the catalogue: %1. Add another copy?").arg(QString::fromStdString(*title)),
          QMessageBox::Yes | QMessageBox::No, this);
      box->setAccessibleName(QStringLiteral("Duplicate ISBN"));
      box->setDefaultButton(QMessageBox::No);
      box->setAttribute(Qt::WA_DeleteOnClose);
      connect(box, &QMessageBox::finished, this, [this, box](int) {
        asking_ = false;
        if (box->clickedButton() == box->button(QMessageBox::Yes)) commitSave();
      });
      box->open();
      return;
    }
  }
  commitSave();
}

void BookEditPage::commitSave() {
  if (saving_) return;
  Book edited;
  // The entries' texts as they stand, untrimmed.
  for (int row = 0; row < static_cast<int>(entries_.size()); ++row) {
    edited.*BOOK_FIELDS[row] = entries_[row]->text().toStdString();
  }
  edited.Id = target_ ? target_->Id : std::string();
  if (!context_.core->diffBooks) {
    context_.actions.showError(QStringLiteral("Editing books is not available."));
    return;
  }
  setSaving(true);
  // The evaluation may wait seconds for the ledger: a worker does it, and the GUI thread then decides
  // what to show, from what is shown by then.
  context_.actions.runInBackground([context = context_, self = QPointer<BookEditPage>(this), target = target_, edited] {
    std::optional<Book> to = edited;
    Result<std::vector<Transaction>> changes = context.core->diffBooks(target, to);
    // Unchanged: no transaction, and nothing is announced.
    if (changes && !changes->empty() && context.core->evaluateTransactions) {
      context.core->evaluateTransactions(std::move(*changes));
    }
    std::optional<std::string> error;
    if (!changes) error = changes.error().text();
    std::string savedId = to ? to->Id : std::string();
    context.actions.postToGui([context, self, error, savedId] {
      if (!self) return;
      bool shown = context.actions.currentPage() == self.data();
      if (!error && shown) {
        context.actions.openBook(savedId);
        return;
      }
      self->setSaving(false);
      // The entries stay as typed.
      if (error && shown) context.actions.showError(QString::fromStdString(*error));
    });
  });
}

void BookEditPage::cancel() {
  if (saving_) return;
  if (adding()) {
    context_.actions.openNothing();
  } else {
    context_.actions.openBook(bookId_);
  }
}

}  // namespace varbo
