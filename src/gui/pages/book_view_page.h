#pragma once
// The view page of one book: its seven fields, "Edit Book" and "Delete Book". It is rebuilt when its
// book changes (an edit here or on another computer) and gives way to "Not found." once the book is
// gone.
//
// Threads: built and used on the GUI thread. Its hook runs on a hook thread and reaches the page only
// through a task posted to the GUI thread, which rebuilds the page shown then, and only when that is
// the view page of the same book and the book really changed: an older page's hook never replaces
// another page. Deleting evaluates on a worker; both buttons are disabled meanwhile.

#include <QWidget>
#include <string>

#include "gui/pages/page_actions.h"
#include "gui/primary_pane.h"
#include "transactions/state.h"

class QPushButton;

namespace varbo {

// The labels of a book's rows, in the order both book pages show them (that of BOOK_FIELDS).
inline constexpr const char* BOOK_FIELD_LABELS[] = {"Title", "Author", "Publisher", "Year", "ISBN", "Scannable",
                                                    "Location"};

class BookViewPage : public QWidget {
 public:
  // GUI thread: the view page of `bookId`; the not-found page, after logging why, when the
  // catalogue holds no such book.
  static Page build(const PageContext& context, const std::string& bookId);
  // GUI thread: rebuilds the page shown when it is the view page of `bookId`, no deletion of it is
  // under way, and the catalogue's book differs from the one it shows.
  static void refreshShown(const PageContext& context, const std::string& bookId);

  const std::string& bookId() const { return bookId_; }
  // The book as it was when the page was built; "Delete Book" deletes this copy.
  const Book& target() const { return target_; }
  // Whether a deletion is under way.
  bool busy() const { return busy_; }

 private:
  BookViewPage(const PageContext& context, const std::string& bookId, const Book& target);
  void deleteBook();
  void setBusy(bool busy);

  PageContext context_;
  std::string bookId_;
  Book target_;
  bool busy_ = false;
  QPushButton* editButton_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
};

}  // namespace varbo
