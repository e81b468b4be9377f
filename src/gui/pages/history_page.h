#pragma once
// Two pages over the ledger's history: the changes of one book ("History", opened from the book's
// view page) and the books deleted and not back ("Deleted Books", opened from the information page),
// where one action restores a book with its last values, signed by this computer.
//
// Threads: built and used on the GUI thread. Reading the ledger waits on its lock, so both pages
// read it on a worker and fill themselves from a task posted back, and only while they are shown.
// Their hooks reload them the same way when the catalogue changes.

#include <QWidget>
#include <string>
#include <vector>

#include "gui/pages/page_actions.h"
#include "gui/primary_pane.h"
#include "transactions/book_history.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace varbo {

class ValueLabel;

// A key as the pages show it: the preferred text form, with " (me)" for this computer's own key.
QString keyForPeople(const Settings& settings, const PublicKey& key);
// Milliseconds since 1970 as local time, "2024-05-01 14:03:07".
QString localTimeText(int64_t milliseconds);

class HistoryPage : public QWidget {
 public:
  static Page build(const PageContext& context, const std::string& bookId);

  // The list: one row per change, newest first, with the columns "Time", "Field", "Change", "By".
  QTreeWidget* list() const { return list_; }
  // How many times the list has been filled from the ledger. For tests.
  int fills() const { return fills_; }

 private:
  HistoryPage(const PageContext& context, const std::string& bookId);
  void load();
  void fill(const std::vector<BookChange>& changes);

  PageContext context_;
  std::string bookId_;
  ValueLabel* heading_ = nullptr;
  QLabel* empty_ = nullptr;
  QTreeWidget* list_ = nullptr;
  int fills_ = 0;
};

class DeletedBooksPage : public QWidget {
 public:
  static Page build(const PageContext& context);

  // One row per deleted book, the latest deletion first: "Title", "Author", "Location", "Deleted", "By".
  QTreeWidget* list() const { return list_; }
  int fills() const { return fills_; }

 private:
  explicit DeletedBooksPage(const PageContext& context);
  void load();
  void fill(std::vector<DeletedBook> books);
  void restoreSelected();
  void updateButton();

  PageContext context_;
  std::vector<DeletedBook> books_;
  QLabel* empty_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* restoreButton_ = nullptr;
  bool busy_ = false;
  int fills_ = 0;
};

}  // namespace varbo
