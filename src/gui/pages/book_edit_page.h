#pragma once
// The edit page of one book, or the add page when its id names no book: seven entries, "Autofill"
// from the ISBN, "Save Book" and "Cancel". Changes of the catalogue leave it alone while it is shown.
//
// Threads: built and used on the GUI thread. The ISBN lookup and the save's evaluation run on a
// worker; their answers come back in tasks posted to the GUI thread and act only while this page is
// still the one shown. While a lookup runs the Autofill button and the ISBN entry say so and a
// second request does nothing; while a save runs its buttons are disabled. Adding a book whose ISBN
// the catalogue already holds asks first; the Location entry completes from the locations in use.

#include <QWidget>
#include <array>
#include <optional>
#include <string>

#include "gui/pages/page_actions.h"
#include "gui/primary_pane.h"
#include "transactions/state.h"

class QLineEdit;
class QPushButton;

namespace varbo {

class BookEditPage : public QWidget {
 public:
  // GUI thread: the edit page of `bookId`, or the add page when the catalogue holds no such book.
  static Page build(const PageContext& context, const std::string& bookId);

  // GUI thread: fills title, author, publisher, year and ISBN from the online database's answer for
  // `isbn` (as typed) unless a lookup is under way. An error goes to the error dialog.
  void autofill(const QString& isbn);
  // GUI thread: what "Save Book" and "Cancel" do.
  void save();
  void cancel();

  bool lookingUp() const { return lookingUp_; }
  bool saving() const { return saving_; }
  // Whether the page adds a new book.
  bool adding() const { return !target_.has_value(); }

 private:
  BookEditPage(const PageContext& context, const std::string& bookId, std::optional<Book> target);
  void fill(const Book& answer, const QString& typedIsbn);
  void setLookingUp(bool on);
  void setSaving(bool on);
  // Save after the duplicate-ISBN question, if any, was answered yes.
  void commitSave();
  // The title of a book whose ISBN matches `isbn` (hyphens, spaces and case aside), if any.
  std::optional<std::string> duplicateTitle(const std::string& isbn) const;
  // The Location entry offers the locations the catalogue already uses.
  void completeLocations();

  PageContext context_;
  std::string bookId_;
  // The book as it was when the page was opened; none when adding. A save compares with this copy.
  std::optional<Book> target_;
  // In the order of BOOK_FIELD_LABELS.
  std::array<QLineEdit*, 7> entries_{};
  QLineEdit* isbnEntry_ = nullptr;
  QPushButton* autofillButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  bool lookingUp_ = false;
  bool saving_ = false;
  // The duplicate-ISBN question is open.
  bool asking_ = false;
};

}  // namespace varbo
