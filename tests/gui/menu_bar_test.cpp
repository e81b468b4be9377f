// The menu bar: every action the window offers, with the standard shortcuts, and the columns the
// user chose kept with the window's layout.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <filesystem>

#include "gui/window_state.h"
#include "window_fixture.h"

namespace varbo {
namespace {

// Drives the main window over a fake core holding three books and checks what its menus, shortcuts
// and header menu do. The fixture points the settings at a fresh temporary directory, and the
// tests begin with openWithRows, which returns once the window is active and its three rows are
// in. From there they send keys or trigger actions, wait for the workers, and look at the window
// or at the fake's books and evaluation count. The last test destroys the window and opens another
// over the same settings, so what it finds there came through the window state file.
class MenuBarTest : public test::WindowTest {
 protected:
  MenuBarTest() {
    char pattern[] = "/tmp/varbo-menu-XXXXXX";
    // mkdtemp writes the final name into the buffer it is given, so the pattern has to be a
    // writable local array. The result points into that array and is copied into dir before the
    // array goes away.
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/cache");
    settings.usePaths(dir + "/config/settings", dir + "/data/transactions", dir + "/cache/state");
    for (std::string id : {"a", "b", "c"}) {
      // The id goes into title and author, so the rows read "Title a", "Title b", "Title c". Tests
      // that select row 1 count on getting book "b".
      fake.books[id] = Book{id, "Title " + id, "Author " + id, "", "", "", "", ""};
      fake.results.push_back(id);
    }
  }
  ~MenuBarTest() override {
    // The window goes first because its state file lies in this directory; removing the directory
    // earlier would leave the window working with paths that no longer exist.
    window.reset();
    std::filesystem::remove_all(dir);
  }
  MainWindow& openWithRows() {
    MainWindow& w = open(false);
    w.mainWindow()->activateWindow();
    // Qt offers a key to shortcuts only in the active window, so without this wait the shortcut
    // tests could press keys that do nothing.
    EXPECT_TRUE(QTest::qWaitForWindowActive(w.mainWindow()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.bookListModel()->rowCount() == 3; }, test::WAIT_MS));
    return w;
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. A missing action is
  // recorded as a failure and still comes back as null.
  QAction* action(const QString& text) const {
    QAction* found = window->menuAction(text);
    EXPECT_NE(found, nullptr) << text.toStdString();
    return found;
  }
  std::string dir;
};

TEST_F(MenuBarTest, TheMenusHoldEveryActionWithItsStandardShortcut) {
  MainWindow& w = openWithRows();
  std::vector<QString> menus;
  // The titles carry the & that marks their mnemonic letter, so it is taken out before comparing.
  for (QAction* top : w.mainWindow()->menuBar()->actions()) menus.push_back(top->text().remove(QLatin1Char('&')));
  EXPECT_EQ(menus, (std::vector<QString>{"File", "Edit", "View", "Help"}));
  struct Item {
    const char* text;
    QKeySequence keys;
  };
  // An empty key sequence is checked too: such an action must have no shortcut. Entries built from
  // a QKeySequence standard key resolve to the platform's own binding, so they hold on other
  // desktops.
  for (const Item& item : {Item{"Import…", {}}, Item{"Export…", {}}, Item{"Export Selection…", {}},
                           Item{"Quit", QKeySequence(Qt::CTRL | Qt::Key_Q)}, Item{"Add Book", QKeySequence(QKeySequence::New)},
                           Item{"Edit Book", QKeySequence(Qt::CTRL | Qt::Key_E)},
                           Item{"Delete Book", QKeySequence(QKeySequence::Delete)}, Item{"Deleted Books", {}},
                           Item{"History", {}}, Item{"Publisher", {}}, Item{"ISBN", {}}, Item{"Scannable", {}},
                           Item{"Best Match First", {}}, Item{"Quick Help", QKeySequence(QKeySequence::HelpContents)},
                           Item{"About V.A.R.B.O.", {}}}) {
    QAction* found = action(QString::fromUtf8(item.text));
    if (found) {
      EXPECT_EQ(found->shortcut(), item.keys) << item.text;
    }
  }
  // Nothing is chosen yet: the actions on a book wait for one.
  EXPECT_FALSE(action(QStringLiteral("Edit Book"))->isEnabled());
  EXPECT_FALSE(action(QStringLiteral("Delete Book"))->isEnabled());
  EXPECT_FALSE(action(QStringLiteral("Export Selection…"))->isEnabled());
}

TEST_F(MenuBarTest, ShortcutsAddEditAndDeleteBooksAndQuit) {
  MainWindow& w = openWithRows();
  // Ctrl+N adds a book from anywhere in the window.
  w.searchField()->setFocus();
  QTest::keyClick(w.searchField(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(pageName(), QStringLiteral("Add Book"));

  // Ctrl+E edits the current book.
  w.bookList()->setFocus();
  w.bookList()->selectRow(1);
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  EXPECT_TRUE(action(QStringLiteral("Edit Book"))->isEnabled());
  QTest::keyClick(w.bookList(), Qt::Key_E, Qt::ControlModifier);
  EXPECT_EQ(pageName(), QStringLiteral("Edit Book"));

  // Delete in a text field is the field's own key.
  w.searchField()->setText(QStringLiteral("abc"));
  w.searchField()->setFocus();
  w.searchField()->setCursorPosition(0);
  QTest::keyClick(w.searchField(), Qt::Key_Delete);
  EXPECT_EQ(w.searchField()->text(), QStringLiteral("bc"));
  // A deletion started by mistake would run on a worker, so the count is read only after the
  // workers are done.
  w.waitForWorkers();
  EXPECT_EQ(fake.locked([&] { return fake.evaluations; }), 0);
  w.searchField()->clear();

  // Delete in the list deletes the selected book.
  w.bookList()->setFocus();
  w.bookList()->selectRow(1);
  // A single book goes without a question: no dialog is answered here, and "b" is gone once the
  // workers finish.
  QTest::keyClick(w.bookList(), Qt::Key_Delete);
  w.waitForWorkers();
  EXPECT_EQ(fake.locked([&] { return fake.books.count("b"); }), 0u);
  EXPECT_EQ(fake.locked([&] { return fake.books.size(); }), 2u);

  // Ctrl+Q closes the window.
  QTest::keyClick(w.bookList(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.mainWindow()->isVisible(); }, test::WAIT_MS));
}

TEST_F(MenuBarTest, SeveralSelectedBooksAreDeletedTogetherAfterAQuestion) {
  MainWindow& w = openWithRows();
  w.bookList()->selectAll();
  EXPECT_EQ(w.selectedBookIds(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(action(QStringLiteral("Delete Books")), action(QStringLiteral("Delete Books")));
  EXPECT_TRUE(action(QStringLiteral("Export Selection…"))->isEnabled());
  // The label follows the selection: with nothing chosen the first test finds "Delete Book", with
  // three books selected it is "Delete Books". The trigger has to return while the question is
  // still open, or the wait below would never run.
  action(QStringLiteral("Delete Books"))->trigger();
  QMessageBox* question = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (question = w.mainWindow()->findChild<QMessageBox*>()) != nullptr; },
                              test::WAIT_MS));
  EXPECT_EQ(question->text(), QStringLiteral("Delete 3 books? They can be restored from Deleted Books."));
  // Cancel keeps them.
  question->button(QMessageBox::Cancel)->click();
  w.waitForWorkers();
  EXPECT_EQ(fake.locked([&] { return fake.books.size(); }), 3u);
  // findChild returns the first message box under the window, so one left from the cancelled round
  // could be taken for the next question. Pending events are run in between.
  QApplication::processEvents();

  action(QStringLiteral("Delete Books"))->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (question = w.mainWindow()->findChild<QMessageBox*>()) != nullptr; },
                              test::WAIT_MS));
  for (QAbstractButton* button : question->buttons()) {
    if (button->text() == QStringLiteral("Delete")) button->click();
  }
  w.waitForWorkers();
  EXPECT_EQ(fake.locked([&] { return fake.books.size(); }), 0u);
  // One evaluation for the three.
  EXPECT_EQ(fake.locked([&] { return fake.evaluations; }), 1);
}

TEST_F(MenuBarTest, HelpAndAboutOpenTheirDialogs) {
  MainWindow& w = openWithRows();
  // F1 is what the standard HelpContents key stands for outside macOS.
  QTest::keyClick(w.bookList(), Qt::Key_F1);
  QDialog* help = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (help = find<QDialog>(QStringLiteral("Quick Help"))) != nullptr; },
                              test::WAIT_MS));
  help->close();
  action(QStringLiteral("About V.A.R.B.O."))->trigger();
  QDialog* about = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (about = find<QDialog>(QStringLiteral("About V.A.R.B.O."))) != nullptr; }, test::WAIT_MS));
  auto* licence = about->findChild<QPlainTextEdit*>();
  ASSERT_NE(licence, nullptr);
  EXPECT_TRUE(licence->toPlainText().contains(QStringLiteral("Redistribution and use in source and binary forms")));
}

TEST_F(MenuBarTest, TheColumnsChosenInTheHeadersMenuComeBackInTheNextRun) {
  MainWindow& w = openWithRows();
  QMenu* menu = w.bookList()->headerMenu();
  std::vector<QString> items;
  for (QAction* item : menu->actions()) {
    if (!item->isSeparator()) items.push_back(item->text());
  }
  EXPECT_EQ(items, (std::vector<QString>{"Best Match First", "Title", "Author", "Year", "Location", "Publisher",
                                         "ISBN", "Scannable"}));
  // Publisher shown, Year hidden; the title cannot be hidden.
  for (QAction* item : menu->actions()) {
    // Triggering flips an item, so this relies on Publisher starting hidden and Year starting
    // shown.
    if (item->text() == QStringLiteral("Publisher")) item->trigger();
    if (item->text() == QStringLiteral("Year")) item->trigger();
    if (item->text() == QStringLiteral("Title")) {
      EXPECT_FALSE(item->isEnabled());
    }
  }
  EXPECT_FALSE(w.bookList()->isColumnHidden(COLUMN_PUBLISHER));
  EXPECT_TRUE(w.bookList()->isColumnHidden(COLUMN_YEAR));
  // Ends the first run. The references and menu pointers taken from that window are dead from here
  // on, which is why the second run gets a reference of its own.
  window.reset();
  QApplication::processEvents();
  // Asserted rather than expected, because the next line dereferences what the same call returns.
  ASSERT_TRUE(readWindowState(windowStateFile(settings)));
  EXPECT_FALSE(readWindowState(windowStateFile(settings))->columns.isEmpty());

  MainWindow& again = open(false);
  EXPECT_FALSE(again.bookList()->isColumnHidden(COLUMN_PUBLISHER));
  EXPECT_TRUE(again.bookList()->isColumnHidden(COLUMN_YEAR));
  EXPECT_FALSE(again.bookList()->isColumnHidden(COLUMN_TITLE));
  // The menus show the columns as they are.
  EXPECT_TRUE(again.menuAction(QStringLiteral("Publisher"))->isChecked());
  EXPECT_FALSE(again.menuAction(QStringLiteral("Year"))->isChecked());
  // The order is not kept: the next run starts by title.
  EXPECT_EQ(again.bookList()->horizontalHeader()->sortIndicatorSection(), COLUMN_TITLE);
}

}  // namespace
}  // namespace varbo
