// The book view, edit and add pages on real widgets, with the real diff and a fake ledger and lookup.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <future>
#include <map>
#include <thread>

#include "gui/pages/book_edit_page.h"
#include "gui/pages/book_view_page.h"
#include "util/hex.h"
#include "window_fixture.h"

namespace varbo {
namespace {

using test::WAIT_MS;

const QStringList LABELS = {"Title", "Author", "Publisher", "Year", "ISBN", "Scannable", "Location"};

class BookPagesTest : public test::WindowTest {
 protected:
  Book addBook(const std::string& id, const std::string& title) {
    Book book{id, title, "Thomas Mann", "S. Fischer", "1924", "978-3-10-048166-0", "yes", "Shelf 3"};
    fake.books[id] = book;
    return book;
  }

  QPushButton* button(const QString& name) const { return find<QPushButton>(name); }
  QLineEdit* entry(const QString& name) const { return find<QLineEdit>(name); }
  void click(const QString& name) {
    QPushButton* b = button(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  bool waitForPage(const QString& name) {
    return QTest::qWaitFor([&] { return pageName() == name; }, WAIT_MS);
  }
  QWidget* page() const { return window->primaryPane().currentPage(); }
  BookEditPage* editPage() const { return dynamic_cast<BookEditPage*>(page()); }

  // The label and value texts of the shown page's form rows, in order.
  std::vector<std::pair<QString, QString>> rows() const {
    std::vector<std::pair<QString, QString>> out;
    auto* form = page()->findChild<QFormLayout*>();
    if (form == nullptr) return out;
    for (int row = 0; row < form->rowCount(); ++row) {
      auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
      QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
      QWidget* widget = field->widget();
      if (widget == nullptr && field->layout() != nullptr) widget = field->layout()->itemAt(0)->widget();
      QString value;
      if (auto* l = qobject_cast<QLabel*>(widget)) value = l->text();
      if (auto* e = qobject_cast<QLineEdit*>(widget)) value = e->text();
      out.emplace_back(label ? label->text() : QString(), value);
    }
    return out;
  }

  std::vector<std::pair<QString, QString>> rowsOf(const Book& book) const {
    std::vector<std::pair<QString, QString>> out;
    for (int row = 0; row < LABELS.size(); ++row) {
      out.emplace_back(LABELS[row], QString::fromStdString(book.*BOOK_FIELDS[row]));
    }
    return out;
  }

  int evaluations() { return fake.locked([&] { return fake.evaluations; }); }
  std::vector<Transaction> evaluated() { return fake.locked([&] { return fake.evaluated; }); }
};

TEST_F(BookPagesTest, ViewEditAndSaveRoundTrip) {
  Book book = addBook("b1", "Der Zauberberg");
  MainWindow& w = open(false);
  w.setPrimaryDisplayBook("b1");
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  EXPECT_EQ(rows(), rowsOf(book));
  EXPECT_TRUE(logged("(Re)Loaded view page for book with id b1"));
  ASSERT_NE(button("Delete Book"), nullptr);

  click("Edit Book");
  EXPECT_EQ(pageName(), QStringLiteral("Edit Book"));
  EXPECT_EQ(rows(), rowsOf(book));
  EXPECT_TRUE(logged("Loaded edit page for book with id b1"));
  ASSERT_NE(button("Autofill from ISBN"), nullptr);
  EXPECT_EQ(button("Autofill from ISBN")->text(), QStringLiteral("Autofill"));
  EXPECT_EQ(button("Cancel Editing")->text(), QStringLiteral("Cancel"));

  // Entries are saved as typed, untrimmed.
  entry("Author")->clear();
  QTest::keyClicks(entry("Author"), QStringLiteral(" T. Mann "));
  entry("Location")->setText(QStringLiteral("Shelf 4"));
  click("Save Book");
  ASSERT_TRUE(waitForPage("Book"));
  auto saved = evaluated();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].subject, "b1");
  EXPECT_EQ(saved[0].field, "author");
  EXPECT_EQ(saved[0].value, " T. Mann ");
  EXPECT_EQ(saved[1].field, "location");
  EXPECT_EQ(saved[1].value, "Shelf 4");
  book.Author = " T. Mann ";
  book.Location = "Shelf 4";
  EXPECT_EQ(rows(), rowsOf(book));
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id b1"), 2);

  // Cancel on the edit page goes back to the book's view page and changes nothing.
  click("Edit Book");
  entry("Title")->setText(QStringLiteral("Changed"));
  click("Cancel Editing");
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  EXPECT_EQ(rows(), rowsOf(book));
  EXPECT_EQ(evaluations(), 1);
}

// A long title and three authors, at the smallest window and at a large one: every value is shown
// whole, on as many lines as it needs, selectable; the title leads in a larger face; the values
// take the width the pane has; and the page is never wider than the pane.
TEST_F(BookPagesTest, ValuesWrapWholeAndThePageFitsThePaneAtAnySize) {
  const Book book{"b1",
                  "The Remarkable and Extraordinarily Long-Winded History of a Title That Never Seems to End, Vol. 2",
                  "Ann Author, Bob Writer, Antoine de Saint-Exupéry",
                  "S. Fischer",
                  "1924",
                  "978-3-10-048166-0",
                  "yes",
                  // One long word, as a code or a path may be.
                  "Cellar/Shelf-3/Box-17/CompartmentBehindTheDoorNextToTheWindowOnTheLeftHandSide"};
  fake.books["b1"] = book;
  MainWindow& w = open(false);
  std::map<int, int> authorWidth, pageWidth;
  // Opened in the large window and then made smaller, as much as opened in the small one.
  for (QSize size : {QSize(1920, 1200), QSize(800, 600), QSize(1920, 1200)}) {
    SCOPED_TRACE(size.width());
    if (size.width() != 800) w.setPrimaryDisplayBook("b1");
    ASSERT_TRUE(waitForPage(QStringLiteral("Book")));
    showAt(size);
    EXPECT_EQ(rows(), rowsOf(book));
    expectPageFits();

    auto* form = page()->findChild<QFormLayout*>();
    ASSERT_NE(form, nullptr);
    for (int row = 0; row < form->rowCount(); ++row) {
      auto* value = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
      ASSERT_NE(value, nullptr);
      EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
      EXPECT_EQ(value->accessibleName(), value->text());
    }
    auto* author = qobject_cast<QLabel*>(form->itemAt(1, QFormLayout::FieldRole)->widget());
    authorWidth[size.width()] = author->width();
    pageWidth[size.width()] = page()->width();
    int line = author->fontMetrics().lineSpacing();
    if (size.width() == 800) {
      // Too long for the pane: the second line is there too, not cut off.
      EXPECT_GE(author->height(), 2 * line);
    } else {
      EXPECT_LT(author->height(), 2 * line);
    }

    auto* heading = page()->findChild<QLabel*>(QStringLiteral("bookHeading"));
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text().toStdString(), book.Title);
    EXPECT_GT(heading->font().pixelSize(), author->font().pixelSize());
    EXPECT_TRUE(heading->textInteractionFlags() & Qt::TextSelectableByMouse);
  }
  // The value column takes (nearly) all the width the pane gains; the list beside it gains its share.
  const int paneGain = pageWidth[1920] - pageWidth[800];
  EXPECT_GT(paneGain, 400);
  EXPECT_GE(authorWidth[1920] - authorWidth[800], paneGain * 9 / 10);
}

TEST_F(BookPagesTest, SavingUnchangedMakesNoTransaction) {
  Book book = addBook("b1", "Der Zauberberg");
  MainWindow& w = open(false);
  w.setPrimaryEditBook("b1");
  click("Save Book");
  ASSERT_TRUE(waitForPage("Book"));
  EXPECT_EQ(rows(), rowsOf(book));
  w.waitForWorkers();
  EXPECT_EQ(fake.locked([&] { return fake.evaluationsStarted; }), 0);
  EXPECT_TRUE(changesOtherThanLog().empty());
}

TEST_F(BookPagesTest, AnEmptyTitleKeepsTheEntriesAndSaysWhy) {
  addBook("b1", "Der Zauberberg");
  MainWindow& w = open(false);
  w.setPrimaryEditBook("b1");
  entry("Title")->clear();
  entry("Author")->setText(QStringLiteral("Someone Else"));
  click("Save Book");
  ASSERT_TRUE(QTest::qWaitFor([&] { return errorDialog() != nullptr; }, WAIT_MS));
  EXPECT_EQ(errorDialog()->text(), QStringLiteral("Title cannot be empty."));
  EXPECT_EQ(pageName(), QStringLiteral("Edit Book"));
  EXPECT_EQ(entry("Title")->text(), QString());
  EXPECT_EQ(entry("Author")->text(), QStringLiteral("Someone Else"));
  EXPECT_TRUE(button("Save Book")->isEnabled());
  EXPECT_TRUE(button("Cancel Editing")->isEnabled());
  EXPECT_EQ(evaluations(), 0);
}

TEST_F(BookPagesTest, AddThenCancelAndAddThenSave) {
  MainWindow& w = open(false);
  click("Add Book");
  EXPECT_EQ(pageName(), QStringLiteral("Add Book"));
  EXPECT_TRUE(logged("Add book page set"));
  for (const QString& label : LABELS) EXPECT_EQ(entry(label)->text(), QString()) << label.toStdString();
  entry("Title")->setText(QStringLiteral("Dropped"));
  click("Cancel Adding");
  EXPECT_EQ(pageName(), QStringLiteral("Nothing open yet."));
  EXPECT_EQ(evaluations(), 0);

  click("Add Book");
  EXPECT_EQ(entry("Title")->text(), QString());  // a fresh page
  entry("Title")->setText(QStringLiteral("The Hobbit"));
  entry("Year")->setText(QStringLiteral("1937"));
  click("Save Book");
  ASSERT_TRUE(waitForPage("Book"));
  auto added = evaluated();
  ASSERT_EQ(added.size(), 2u);  // title and year; empty fields make no transaction
  const std::string& id = added[0].subject;
  EXPECT_EQ(id.rfind(toHex(*settings.publicKey()) + "-", 0), 0u) << id;
  EXPECT_EQ(dynamic_cast<BookViewPage*>(page())->bookId(), id);
  EXPECT_EQ(rows()[0].second, QStringLiteral("The Hobbit"));
  EXPECT_EQ(rows()[3].second, QStringLiteral("1937"));
  EXPECT_TRUE(logged("(Re)Loaded view page for book with id " + id));
  (void)w;
}

TEST_F(BookPagesTest, AutofillKeepsWhatTheAnswerLeavesEmptyAndIgnoresASecondPress) {
  fake.lookupAnswer = Book{"", "Dune", "", "", "1965", "978+0441+17271+9", "", ""};
  fake.holdLookups = true;
  MainWindow& w = open(false);
  w.setPrimaryEditBook(NEW_BOOK_ID);
  entry("Author")->setText(QStringLiteral("Frank Herbert"));
  entry("Publisher")->setText(QStringLiteral("Ace"));
  entry("Location")->setText(QStringLiteral("Box 2"));
  entry("ISBN")->setText(QStringLiteral("  978 0441 17271 9 "));
  QPushButton* autofill = button("Autofill from ISBN");
  click("Autofill from ISBN");

  // Under way: the button and the entry say so, and neither a press nor Enter asks again.
  EXPECT_TRUE(editPage()->lookingUp());
  EXPECT_FALSE(autofill->isEnabled());
  EXPECT_EQ(autofill->text(), QStringLiteral("Looking Up…"));
  EXPECT_TRUE(entry("ISBN")->isReadOnly());
  QTest::keyClick(entry("ISBN"), Qt::Key_Return);
  editPage()->autofill(QStringLiteral("another"));

  fake.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !editPage()->lookingUp(); }, WAIT_MS));
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(fake.locked([&] { return fake.lookups; }), std::vector<std::string>{"  978 0441 17271 9 "});
  EXPECT_EQ(entry("Title")->text(), QStringLiteral("Dune"));
  EXPECT_EQ(entry("Author")->text(), QStringLiteral("Frank Herbert"));
  EXPECT_EQ(entry("Publisher")->text(), QStringLiteral("Ace"));
  EXPECT_EQ(entry("Year")->text(), QStringLiteral("1965"));
  // The ISBN as typed, trimmed; never the escaped query text.
  EXPECT_EQ(entry("ISBN")->text(), QStringLiteral("978 0441 17271 9"));
  EXPECT_EQ(entry("Location")->text(), QStringLiteral("Box 2"));
  EXPECT_TRUE(autofill->isEnabled());
  EXPECT_EQ(autofill->text(), QStringLiteral("Autofill"));
  EXPECT_FALSE(entry("ISBN")->isReadOnly());
  EXPECT_EQ(errorDialog(), nullptr);

  // Enter in the ISBN entry asks too; an error leaves every entry as it was.
  fake.locked([&] { return fake.lookupAnswer = test::lookupFailure(LookupFailure::NotFound, "ISBN not found in database."); });
  entry("ISBN")->setText(QStringLiteral("0000"));
  QTest::keyClick(entry("ISBN"), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return errorDialog() != nullptr; }, WAIT_MS));
  EXPECT_EQ(errorDialog()->text(), QStringLiteral("The book database does not know this ISBN."));
  EXPECT_EQ(fake.locked([&] { return fake.lookups.back(); }), "0000");
  EXPECT_EQ(entry("Title")->text(), QStringLiteral("Dune"));
  EXPECT_EQ(entry("ISBN")->text(), QStringLiteral("0000"));
  EXPECT_EQ(evaluations(), 0);  // a lookup saves nothing
}

// Each way a lookup fails is told in plain words; the technical text is the lookup's log line.
TEST_F(BookPagesTest, LookupFailuresAreToldInPlainWords) {
  const struct {
    LookupFailure kind;
    const char* technical;
    const char* shown;
  } cases[] = {
      {LookupFailure::NotFound, "Bad response (404).", "The book database does not know this ISBN."},
      {LookupFailure::NotFound, "ISBN not found in database.", "The book database does not know this ISBN."},
      {LookupFailure::NoConnection, "Could not resolve host: books.example",
       "The book database could not be reached. Is this computer connected to the internet?"},
      {LookupFailure::TimedOut, "Operation timed out after 30001 milliseconds with 0 bytes received",
       "The book database did not answer in time. Please try again later."},
      {LookupFailure::NotSecure, "SSL certificate problem: unable to get local issuer certificate",
       "The connection to the book database could not be made secure, so the lookup was not made."},
      {LookupFailure::Refused, "Bad response (400).", "The book database refused this lookup. Please check the ISBN."},
      {LookupFailure::Busy, "Bad response (503).",
       "The book database is busy or out of order. Please try again in a few minutes."},
      {LookupFailure::BadAnswer, "[json.exception.parse_error.101] parse error at line 1",
       "The book database sent an answer that could not be read."},
  };
  MainWindow& w = open(false);
  w.setPrimaryEditBook(NEW_BOOK_ID);
  ASSERT_TRUE(waitForPage(QStringLiteral("Add Book")));
  entry("ISBN")->setText(QStringLiteral("978-0-00-000000-2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.technical);
    fake.locked([&] { return fake.lookupAnswer = test::lookupFailure(c.kind, c.technical); });
    click("Autofill from ISBN");
    ASSERT_TRUE(QTest::qWaitFor([&] { return errorDialog() != nullptr; }, WAIT_MS));
    EXPECT_EQ(errorDialog()->text().toStdString(), c.shown);
    delete errorDialog();
    w.waitForWorkers();
    QApplication::processEvents();
  }
  EXPECT_TRUE(entry("Title")->text().isEmpty());
}

TEST_F(BookPagesTest, ALookupAnsweredAfterThePageWasLeftChangesNothing) {
  Book book = addBook("b1", "Der Zauberberg");
  fake.lookupAnswer = Book{"", "Another Title", "Another Author", "", "", "1", "", ""};
  fake.holdLookups = true;
  MainWindow& w = open(false);
  w.setPrimaryEditBook("b1");
  QPointer<QWidget> asked = page();
  click("Autofill from ISBN");
  // The user opens the same book's edit page afresh while the answer is on its way.
  w.setPrimaryEditBook("b1");
  ASSERT_NE(page(), asked.data());
  fake.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.locked([&] { return fake.lookupsAnswered; }) == 1; }, WAIT_MS));
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(rows(), rowsOf(book));
  EXPECT_EQ(pageName(), QStringLiteral("Edit Book"));

  // An error answered after the user left shows no dialog either.
  fake.locked([&] { return fake.lookupAnswer = test::lookupFailure(LookupFailure::Busy, "Bad response (429)."); });
  fake.locked([&] { return fake.holdLookups = true; });
  click("Autofill from ISBN");
  w.setPrimaryNothingOpen();
  fake.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.locked([&] { return fake.lookupsAnswered; }) == 2; }, WAIT_MS));
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(errorDialog(), nullptr);
  EXPECT_EQ(pageName(), QStringLiteral("Nothing open yet."));
}

TEST_F(BookPagesTest, SavingAndDeletingWaitForTheLedgerOffTheGuiThread) {
  addBook("b1", "Der Zauberberg");
  fake.holdEvaluations = true;  // a long sync holds the ledger
  MainWindow& w = open(false);
  w.setPrimaryEditBook("b1");
  entry("Year")->setText(QStringLiteral("1925"));
  click("Save Book");
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.locked([&] { return fake.evaluationsStarted; }) == 1; }, WAIT_MS));
  // The GUI thread is free meanwhile; the page stays, its buttons disabled.
  EXPECT_EQ(pageName(), QStringLiteral("Edit Book"));
  EXPECT_FALSE(button("Save Book")->isEnabled());
  EXPECT_FALSE(button("Cancel Editing")->isEnabled());
  editPage()->save();  // a second save asks nothing more
  fake.release();
  ASSERT_TRUE(waitForPage("Book"));
  EXPECT_EQ(fake.locked([&] { return fake.books.at("b1").Year; }), "1925");

  fake.locked([&] { return fake.holdEvaluations = true; });
  click("Delete Book");
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.locked([&] { return fake.evaluationsStarted; }) == 2; }, WAIT_MS));
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  EXPECT_FALSE(button("Delete Book")->isEnabled());
  EXPECT_FALSE(button("Edit Book")->isEnabled());
  // The ledger announces the deletion before the worker comes back: the page waits for its own
  // answer rather than rebuilding into "Not found.".
  fake.locked([&] { return fake.afterEvaluation = [&w] { w.updateGUI(SCState | SCTransactions); }; });
  fake.release();
  ASSERT_TRUE(waitForPage("Nothing open yet."));
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(pageName(), QStringLiteral("Nothing open yet."));
  EXPECT_EQ(evaluations(), 2);
  auto deletion = evaluated().back();
  EXPECT_EQ(deletion.subject, "b1");
  EXPECT_EQ(deletion.field, "title");
  EXPECT_EQ(deletion.value, "");
  EXPECT_FALSE(fake.locked([&] { return fake.books.contains("b1"); }));
  EXPECT_EQ(errorDialog(), nullptr);  // no confirmation asked
  EXPECT_FALSE(logged("Attempted to load view page for with id b1 it was not found"));
}

TEST_F(BookPagesTest, AViewPageFollowsChangesFromAnotherComputer) {
  Book book = addBook("b1", "Der Zauberberg");
  addBook("b2", "Buddenbrooks");
  MainWindow& w = open(false);
  w.setPrimaryDisplayBook("b1");
  QWidget* first = page();

  // Changes to other books, and bits other than SCState, leave the page as it is.
  fake.locked([&] { return fake.books["b2"].Title = "Buddenbrooks (2nd)"; });
  w.updateGUI(SCState | SCTransactions);
  w.updateGUI(SCLog | SCSearch);
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(page(), first);
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id b1"), 1);

  fake.locked([&] { return fake.books["b1"].Publisher = "Fischer"; });
  w.updateGUI(SCLog);  // not a state change: nothing yet
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(page(), first);
  std::thread([&] { w.updateGUI(SCState | SCTransactions); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page() != first; }, WAIT_MS));
  book.Publisher = "Fischer";
  EXPECT_EQ(rows(), rowsOf(book));
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id b1"), 2);

  fake.locked([&] { return fake.books.erase("b1"); });
  w.updateGUI(SCState);
  ASSERT_TRUE(waitForPage("Not found."));
  EXPECT_TRUE(logged("Attempted to load view page for with id b1 it was not found"));
  EXPECT_TRUE(logged("Loaded not found page"));

  // "Edit Book" for a book deleted meanwhile opens the add form.
  addBook("b3", "Lotte in Weimar");
  w.setPrimaryDisplayBook("b3");
  fake.locked([&] { return fake.books.erase("b3"); });
  click("Edit Book");
  EXPECT_EQ(pageName(), QStringLiteral("Add Book"));
  EXPECT_EQ(entry("Title")->text(), QString());
}

TEST_F(BookPagesTest, AnOldViewHookNeverReplacesANewerPage) {
  addBook("b1", "Der Zauberberg");
  MainWindow& w = open(false);
  w.setPrimaryDisplayBook("b1");
  fake.locked([&] { return fake.books["b1"].Year = "1925"; });
  // The view page's hook runs and asks for a rebuild, but before the GUI thread gets to it the user
  // opens the edit page and types.
  w.updateGUI(SCState);
  w.waitForWorkers();
  w.setPrimaryEditBook("b1");
  entry("Title")->setText(QStringLiteral("Typing"));
  QWidget* editing = page();
  QApplication::processEvents();
  EXPECT_EQ(page(), editing);
  EXPECT_EQ(entry("Title")->text(), QStringLiteral("Typing"));
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id b1"), 1);

  // The edit page's own hook ignores every change.
  w.updateGUI(SCState | SCTransactions | SCSearch);
  w.waitForWorkers();
  QApplication::processEvents();
  EXPECT_EQ(page(), editing);
}

TEST_F(BookPagesTest, LineBreaksInAnEntryBecomeSpaces) {
  MainWindow& w = open(false);
  w.setPrimaryEditBook(NEW_BOOK_ID);
  QLineEdit* title = entry("Title");
  QGuiApplication::clipboard()->setText(QStringLiteral("The Lord\nof the\r\nRings"));
  title->setFocus();
  title->paste();
  EXPECT_EQ(title->text(), QStringLiteral("The Lord of the Rings"));
  click("Save Book");
  ASSERT_TRUE(waitForPage("Book"));
  EXPECT_EQ(evaluated().at(0).value, "The Lord of the Rings");
  // The search field follows the same rule.
  w.searchField()->setText(QStringLiteral("lord\nrings"));
  EXPECT_EQ(w.searchField()->text(), QStringLiteral("lord rings"));
}

TEST_F(BookPagesTest, TheWindowWaitsForPageHooksBeforeThePaneGoes) {
  MainWindow& w = open(false);
  // Destroyed when the window drops the GUI tasks still queued, that is once its destructor is
  // under way.
  struct Closed {
    std::promise<void> closed;
    ~Closed() { closed.set_value(); }
  };
  auto closer = std::make_shared<Closed>();
  std::shared_future<void> windowClosing = closer->closed.get_future().share();
  std::promise<void> posted;  // the hook runs
  std::atomic<int> calls{0};
  w.primaryPane().setPrimaryPane(new QLabel(QStringLiteral("view")), [&](SubsystemChange) {
    posted.set_value();
    windowClosing.wait();
    // A view page's hook rebuilding itself, again and again, while the window goes away. It keeps
    // at it for a while, so that a window that let the pane go before its hooks ended would be
    // caught doing so; how long it takes plays no part in the outcome.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      w.setPrimaryDisplayBook("b1");
      ++calls;
    }
  });
  // Queued, and not run: this thread processes no events before the window goes.
  w.guiThread().post([closer = std::move(closer)] {});
  w.updateGUI(SCState);
  posted.get_future().wait();
  window.reset();
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace varbo
