// The History list, the Deleted Books list with its restore, and the add page's duplicate-ISBN
// question and location completion, on real widgets over a real ledger.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCompleter>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QHeaderView>
#include <QTreeWidget>
#include <algorithm>

#include "gui/pages/controls.h"
#include "gui/pages/history_page.h"
#include "transactions/book_edits.h"
#include "transactions/ledger.h"
#include "util/hex.h"
#include "window_fixture.h"

namespace varbo {
namespace {

using test::WAIT_MS;

struct Pair {
  PublicKey pub;
  PrivateKey priv;
};

Pair newPair() {
  auto pair = generateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return {pair->first, pair->second};
}

class HistoryPagesTest : public test::WindowTest {
 protected:
  HistoryPagesTest() {
    // `me` takes the key pair the settings already hold. The root's public key must be in the
    // settings before the batch below, whose first transaction the root signs; its private key
    // stays in the test.
    me = {*settings.publicKey(), *settings.keys().privateKey};
    settings.setKeys(Keys{me.pub, me.priv, root.pub});
    // The root makes this computer an admin; this computer makes `other` a user.
    ledger.evaluateTransactions({sign(root, toHex(me.pub), "", "au", 100), sign(me, toHex(other.pub), "", "u", 110),
                                 sign(me, bookId, "title", "Dune", 200), sign(me, bookId, "author", "Herbert", 201),
                                 sign(me, bookId, "location", "hall", 202),
                                 sign(other, bookId, "location", "attic", 300)});
  }

  // Signs with whichever pair is given, so a test can act as the root or as `other` while the
  // settings hold only the keys of `me`. The time is passed in, which keeps the order of changes
  // and the expected rows fixed.
  static Transaction sign(const Pair& key, std::string subject, std::string field, std::string value, int64_t time) {
    return signedTransaction(std::move(subject), std::move(field), std::move(value), key.pub, time, key.priv);
  }

  // Starts from the fake's bindings and replaces those for books, their history and their changes
  // with the ledger's own. What is not replaced, such as the search and the ISBN lookup, is still
  // answered by the fake.
  MainWindow& openOverLedger() {
    GuiCore core = fake.bind();
    core.lookupBook = [this](const std::string& id) { return ledger.lookupBook(id); };
    core.currentState = [this] { return ledger.state(); };
    core.evaluateTransactions = [this](std::vector<Transaction> batch) { ledger.evaluateTransactions(std::move(batch)); };
    core.bookHistory = [this](const std::string& id) { return ledger.bookHistory(id); };
    core.deletedBooks = [this] { return ledger.deletedBooks(); };
    core.restoreBook = [this](const std::string& id) { return ledger.restoreBook(id); };
    window = std::make_unique<MainWindow>(std::move(core), settings, logging.guiLogger, updateFn);
    window->initGUI(false);
    return *window;
  }

  // A missing button ends only this helper, because ASSERT returns from the function it stands in;
  // the test that called it goes on.
  void click(const QString& name) {
    auto* button = find<QPushButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  bool waitForPage(const QString& name) {
    return QTest::qWaitFor([&] { return pageName() == name; }, WAIT_MS);
  }
  // Null when the page shown is of another type, so callers wait for the page by name first or
  // check the pointer.
  template <class P>
  P* shown() const {
    return dynamic_cast<P*>(window->primaryPane().currentPage());
  }
  static std::vector<QStringList> rowsOf(QTreeWidget* list) {
    std::vector<QStringList> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QStringList cells;
      for (int c = 0; c < list->columnCount(); ++c) cells << list->topLevelItem(i)->text(c);
      rows.push_back(cells);
    }
    return rows;
  }
  // The text depends on the settings: their own key gets the ending " (me)", another key does not.
  QString who(const Pair& key) const { return keyForPeople(settings, key.pub); }

  Pair root = newPair();
  Pair me;
  Pair other = newPair();
  std::string bookId = toHex(newPair().pub) + "-00000000-0000-4000-8000-000000000001";
  // Does nothing, so a ledger change made directly by a test reaches the window only through an
  // explicit updateGUI. It stands before `ledger` because members are initialized in the order of
  // declaration and the ledger's initializer uses it.
  UpdateFn ledgerUpdate = [](SubsystemChange) {};
  Ledger ledger{settings, logging.transactionsLogger, ledgerUpdate};
};

TEST_F(HistoryPagesTest, TheHistoryListShowsEveryChangeNewestFirst) {
  MainWindow& w = openOverLedger();
  w.setPrimaryDisplayBook(bookId);
  click("Book History");
  ASSERT_TRUE(waitForPage("History"));
  // The page's name alone does not prove that its rows are there; the fill count does.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<HistoryPage>()->fills() == 1; }, WAIT_MS));
  auto* list = shown<HistoryPage>()->list();
  EXPECT_EQ(list->accessibleName(), QStringLiteral("Changes"));
  QString mine = who(me);
  EXPECT_TRUE(mine.endsWith(QStringLiteral(" (me)")));
  EXPECT_FALSE(who(other).contains(QStringLiteral("(me)")));
  // The four edits of the constructor, latest time first. Each row pairs the new value with the
  // one before it: "attic" at 300 follows "hall" at 202. A first title reads "(new book)", other
  // first values "(empty)". The two grants of rights have keys as subjects and do not appear.
  std::vector<QStringList> expected = {
      {localTimeText(300), "Location", "hall → attic", who(other)},
      {localTimeText(202), "Location", "(empty) → hall", mine},
      {localTimeText(201), "Author", "(empty) → Herbert", mine},
      {localTimeText(200), "Title", "(new book) → Dune", mine},
  };
  EXPECT_EQ(rowsOf(list), expected);
  // The expected rows are built with localTimeText itself, so only this line pins its format and
  // its unit, milliseconds since the epoch.
  EXPECT_EQ(localTimeText(0), QDateTime::fromMSecsSinceEpoch(0).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
  EXPECT_TRUE(logged("Loaded history page for book with id " + bookId));
  EXPECT_NE(find<QLabel>(QStringLiteral("History of Dune")), nullptr);

  // A change of the catalogue reloads the list while it is shown.
  ledger.evaluateTransactions({sign(other, bookId, "year", "1965", 400)});
  // Stands in for the ledger's own announcement, which this fixture discards.
  w.updateGUI(SCState | SCTransactions);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<HistoryPage>()->fills() == 2; }, WAIT_MS));
  // `list` was fetched before the reload, so this also shows that the page refills the same
  // widget.
  ASSERT_EQ(list->topLevelItemCount(), 5);
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("(empty) → 1965"));

  click("Back to Book");
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
}

// The history of a book with a long title in the smallest window: the page stays within the pane,
// the heading wraps, every column ("By" too) is in sight, and a cell too long for its column ends
// in an ellipsis and shows its whole text as a tooltip. The same for the deleted books.
TEST_F(HistoryPagesTest, ListsOfALongTitleFitThePaneAndCutCellsShowTheirWholeText) {
  const std::string title =
      "The Remarkable and Extraordinarily Long-Winded History of a Title That Never Seems to End, Vol. 2";
  const std::string author = "Ann Author, Bob Writer, Antoine de Saint-Exupéry";
  // The later times, 500 and 501, let these values replace those set at 200 and 201.
  ledger.evaluateTransactions({sign(me, bookId, "title", title, 500), sign(me, bookId, "author", author, 501)});
  MainWindow& w = openOverLedger();
  showAt(QSize(800, 600));
  // Takes the right edge of a column as its position plus its width, and expects the furthest edge
  // to lie within the viewport. Returns the number of cut cells, so that callers can check that
  // something really was cut.
  auto expectListFits = [&](QTreeWidget* list) {
    int right = 0;
    for (int column = 0; column < list->columnCount(); ++column) {
      right = std::max(right, list->header()->sectionViewportPosition(column) + list->header()->sectionSize(column));
    }
    EXPECT_LE(right, list->viewport()->width());
    auto* delegate = dynamic_cast<ElidingDelegate*>(list->itemDelegate());
    EXPECT_NE(delegate, nullptr);
    // ASSERT works only in functions returning void, so a missing delegate is reported by EXPECT
    // and answered with 0, which the callers' check for more than 0 rejects as well.
    if (delegate == nullptr) return 0;
    int cut = 0;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
      for (int column = 0; column < list->columnCount(); ++column) {
        QModelIndex index = list->model()->index(row, column);
        // Holds for uncut cells too: the tooltip is the cell's whole text in either case.
        EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), index.data(Qt::DisplayRole).toString());
        if (delegate->isCut(list, index)) ++cut;
      }
    }
    return cut;
  };

  w.setPrimaryDisplayBook(bookId);
  click("Book History");
  ASSERT_TRUE(waitForPage("History"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<HistoryPage>()->fills() == 1; }, WAIT_MS));
  settle();
  expectPageFits();
  QTreeWidget* list = shown<HistoryPage>()->list();
  EXPECT_NE(find<QLabel>(QStringLiteral("History of ") + QString::fromStdString(title)), nullptr);
  EXPECT_GT(expectListFits(list), 0);
  // A key of sixteen words does not fit beside the change; a field's name does.
  auto* delegate = dynamic_cast<ElidingDelegate*>(list->itemDelegate());
  ASSERT_NE(delegate, nullptr);
  // Row 0 is the author change at 501: column 3 holds the signer's key, column 1 the field's name.
  EXPECT_TRUE(delegate->isCut(list, list->model()->index(0, 3)));
  EXPECT_FALSE(delegate->isCut(list, list->model()->index(0, 1)));

  // Deleted, it is listed with the same care.
  std::optional<Book> none;
  // The difference between a book and an empty optional is its deletion, signed with the settings'
  // keys and so by `me`.
  ledger.evaluateTransactions(*diffBooks(settings, ledger.lookupBook(bookId), none));
  click("Back to Book");
  w.setPrimaryInfo();
  ASSERT_TRUE(waitForPage("Information"));
  click("Deleted Books");
  ASSERT_TRUE(waitForPage("Deleted Books"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<DeletedBooksPage>()->fills() == 1; }, WAIT_MS));
  settle();
  expectPageFits();
  ASSERT_EQ(shown<DeletedBooksPage>()->list()->topLevelItemCount(), 1);
  EXPECT_GT(expectListFits(shown<DeletedBooksPage>()->list()), 0);
}

TEST_F(HistoryPagesTest, ADeletedBookIsFoundFromTheInformationPageAndRestored) {
  MainWindow& w = openOverLedger();
  w.setPrimaryDisplayBook(bookId);
  click("Delete Book");
  // The click may return before the deletion is done, so the ledger is polled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ledger.lookupBook(bookId); }, WAIT_MS));

  w.setPrimaryInfo();
  click("Deleted Books");
  ASSERT_TRUE(waitForPage("Deleted Books"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<DeletedBooksPage>()->fills() == 1; }, WAIT_MS));
  auto* list = shown<DeletedBooksPage>()->list();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  QStringList row = rowsOf(list)[0];
  // The row keeps the last values before the deletion: the location is "attic", not the earlier
  // "hall".
  EXPECT_EQ(row.mid(0, 3), (QStringList{"Dune", "Herbert", "attic"}));
  // Names who deleted the book, not `other`, who made the last edit before that.
  EXPECT_EQ(row[4], who(me));
  // Nothing is selected yet, so there is nothing to restore; selecting the row below enables the
  // button, and a click on a disabled one would have no effect.
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("Restore Book"))->isEnabled());

  list->setCurrentItem(list->topLevelItem(0));
  click("Restore Book");
  ASSERT_TRUE(waitForPage("Book"));
  // The four empty strings are the fields that were never set.
  EXPECT_EQ(ledger.lookupBook(bookId), (Book{bookId, "Dune", "Herbert", "", "", "", "", "attic"}));
  // Three ordinary field changes signed by this computer.
  auto history = ledger.bookHistory(bookId, 3);
  // One change for each field that had a value: title, author and location. The location too is
  // now signed by `me`, though `other` had set it.
  ASSERT_EQ(history.size(), 3u);
  for (const BookChange& change : history) EXPECT_EQ(change.actor, me.pub);
  EXPECT_TRUE(ledger.deletedBooks().empty());
}

TEST_F(HistoryPagesTest, ARestoreWithoutRightsShowsTheLedgersErrorAndChangesNothing) {
  // The book is deleted, then this computer's admin rights end (an admin may revoke itself).
  ledger.evaluateTransactions({sign(me, bookId, "title", "", 400), sign(me, toHex(me.pub), "", "", 500)});
  ASSERT_FALSE(ledger.lookupUser(toHex(me.pub)).second);
  // Taken before the attempt, so that an equal version afterwards shows the state did not change.
  std::string version = ledger.state()->Version;
  MainWindow& w = openOverLedger();
  w.setPrimaryInfo();
  click("Deleted Books");
  // There was no wait for the page by name here, so the pointer may still be null and is checked
  // in the condition.
  ASSERT_TRUE(QTest::qWaitFor([&] { auto* p = shown<DeletedBooksPage>(); return p && p->fills() == 1; }, WAIT_MS));
  auto* list = shown<DeletedBooksPage>()->list();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  list->setCurrentItem(list->topLevelItem(0));
  click("Restore Book");
  ASSERT_TRUE(QTest::qWaitFor([&] { return errorDialog() != nullptr; }, WAIT_MS));
  EXPECT_EQ(errorDialog()->text(), QStringLiteral("Transaction is invalid, in context."));
  EXPECT_EQ(pageName(), QStringLiteral("Deleted Books"));
  EXPECT_EQ(ledger.state()->Version, version);
  // The failed attempt leaves the button usable for another try.
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("Restore Book"))->isEnabled());
}

TEST_F(HistoryPagesTest, AddingAKnownIsbnAsksFirstAndLocationsComplete) {
  ledger.evaluateTransactions({sign(me, bookId, "isbn", "978-0-441-17271-9", 250),
                               sign(me, bookId + "2", "title", "Emma", 260),
                               sign(me, bookId + "2", "location", "Attic shelf", 261)});
  MainWindow& w = openOverLedger();
  // An id that names no book opens the page for adding one.
  w.setPrimaryEditBook("obviously-invalid-book-id");
  ASSERT_EQ(pageName(), QStringLiteral("Add Book"));

  auto* location = find<QLineEdit>(QStringLiteral("Location"));
  ASSERT_NE(location->completer(), nullptr);
  QAbstractItemModel* used = location->completer()->model();
  QStringList offered;
  for (int i = 0; i < used->rowCount(); ++i) offered << used->index(i, 0).data().toString();
  // Only locations now in use are offered: "hall" was replaced at 300 and is missing. The two that
  // differ in more than case both stay.
  EXPECT_EQ(offered, (QStringList{"Attic shelf", "attic"}));
  location->completer()->setCompletionPrefix(QStringLiteral("AT"));
  // Both match the prefix "AT", so completion ignores case.
  EXPECT_EQ(location->completer()->completionCount(), 2);

  find<QLineEdit>(QStringLiteral("Title"))->setText(QStringLiteral("Dune (paperback)"));
  // The catalogue holds 978-0-441-17271-9; the same digits without hyphens and with spaces around
  // them must still count as known.
  find<QLineEdit>(QStringLiteral("ISBN"))->setText(QStringLiteral(" 9780441172719 "));
  size_t before = ledger.blocksSnapshot().size();
  // "No" keeps the page and adds nothing.
  click("Save Book");
  QMessageBox* question = nullptr;
  // The condition also stores the box it finds, so `question` is set once the wait succeeds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (question = w.mainWindow()->findChild<QMessageBox*>()) != nullptr; }, WAIT_MS));
  EXPECT_EQ(question->accessibleName(), QStringLiteral("Duplicate ISBN"));
  EXPECT_EQ(question->text(), QStringLiteral("This ISBN is already in the catalogue: Dune. Add another copy?"));
  click("Save Book");  // a second press while the question is open does nothing
  QTest::mouseClick(question->button(QMessageBox::No), Qt::LeftButton);
  QApplication::processEvents();
  // A save started by mistake could still be running in a worker; waiting lets it finish before
  // the blocks are counted.
  w.waitForWorkers();
  EXPECT_EQ(pageName(), QStringLiteral("Add Book"));
  EXPECT_EQ(ledger.blocksSnapshot().size(), before);
  // The old box must be gone before the next save, or the search below could find it instead of
  // the new question.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.mainWindow()->findChild<QMessageBox*>() == nullptr; }, WAIT_MS));

  // "Yes" adds the second copy.
  click("Save Book");
  ASSERT_TRUE(QTest::qWaitFor([&] { return (question = w.mainWindow()->findChild<QMessageBox*>()) != nullptr; }, WAIT_MS));
  QTest::mouseClick(question->button(QMessageBox::Yes), Qt::LeftButton);
  ASSERT_TRUE(waitForPage("Book"));
  // "Dune", "Emma" and the new copy.
  EXPECT_EQ(ledger.state()->Books.size(), 3u);

  // A new ISBN, and editing an existing book, ask nothing.
  w.setPrimaryEditBook("obviously-invalid-book-id");
  find<QLineEdit>(QStringLiteral("Title"))->setText(QStringLiteral("Persuasion"));
  find<QLineEdit>(QStringLiteral("ISBN"))->setText(QStringLiteral("978-0-14-143968-8"));
  click("Save Book");
  ASSERT_TRUE(waitForPage("Book"));
  // This book now shares its ISBN with the copy added above, yet saving an edit of it must not
  // ask.
  w.setPrimaryEditBook(bookId);
  find<QLineEdit>(QStringLiteral("Year"))->setText(QStringLiteral("1965"));
  click("Save Book");
  ASSERT_TRUE(waitForPage("Book"));
  // "Persuasion" is the fourth book; the edit changed a book and added none.
  EXPECT_EQ(ledger.state()->Books.size(), 4u);
  EXPECT_EQ(ledger.lookupBook(bookId)->Year, "1965");
}

}  // namespace
}  // namespace varbo
