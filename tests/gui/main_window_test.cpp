/*
 * Drives a real MainWindow with simulated mouse, keyboard and clipboard input against a fake core,
 * then checks what reached the settings, the ledger, the log and the screen. Most tests build the
 * window with open(), whose argument chooses between the founding screen and normal use; the
 * others bind the fake core, replace one callback and only then construct the window and call
 * initGUI. The window hands work to other threads and takes results back through the event loop,
 * so a test either calls waitForWorkers() or polls with qWaitFor for up to WAIT_MS. The fake is
 * shared with those threads: tests fill it freely while no window exists and go through
 * fake.locked() once one is running.
 */
#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "window_fixture.h"
#include "util/hex.h"

namespace varbo {
namespace {

using test::FakeCore;
using test::WAIT_MS;

// Adds nothing to WindowTest; it only gives these tests a suite name of their own, since
// googletest groups tests by fixture class.
class MainWindowTest : public test::WindowTest {};

TEST_F(MainWindowTest, FoundingMakesTheOldKeyTheRootAndTheNewKeyAnAdmin) {
  // Taken before the window opens, because founding replaces the stored key pair and the old
  // public key is needed below to check the root key and the ledger entry.
  Keys before = settings.keys();
  MainWindow& w = open(true);
  EXPECT_EQ(w.mainWindow()->windowTitle(), QStringLiteral("V.A.R.B.O."));
  // Sized to its text, never below 400 x 220 (TheBootstrapWindowIsSizedToItsText).
  EXPECT_GE(w.mainWindow()->width(), 400);
  EXPECT_GE(w.mainWindow()->height(), 220);
  EXPECT_TRUE(logged("Bootstrapping"));
  // There is no root key yet, so the founding screen must come up without starting a ledger read.
  EXPECT_EQ(fake.locked([&] { return fake.ledgerReads; }), 0);

  QPushButton* start = find<QPushButton>(QStringLiteral("Start a New V.A.R.B.O."));
  ASSERT_NE(start, nullptr);
  QTest::mouseClick(start, Qt::LeftButton);

  Keys after = settings.keys();
  ASSERT_TRUE(after.rootKey && after.publicKey && after.privateKey);
  EXPECT_EQ(*after.rootKey, *before.publicKey);
  EXPECT_NE(*after.publicKey, *before.publicKey);
  EXPECT_NE(*after.privateKey, *before.privateKey);
  // The new private key belongs to the new public key (its second half is the public key).
  EXPECT_TRUE(std::equal(after.publicKey->begin(), after.publicKey->end(), after.privateKey->begin() + 32));

  // Copied out under the fake's lock, so the checks below work on a snapshot and hold no lock
  // themselves.
  auto ledger = fake.locked([&] { return fake.ledger; });
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].subject, toHex(*after.publicKey));
  EXPECT_EQ(ledger[0].actor, toHex(*before.publicKey));  // made while the root key was still ours

  // A single element means founding announces itself once, however many settings and ledger steps
  // it took; log changes are filtered out because they come and go with each message.
  EXPECT_EQ(changesOtherThanLog(), std::vector<uint8_t>{7});
  EXPECT_TRUE(logged("Finished bootstrap"));
  EXPECT_EQ(w.mainWindow()->size(), test::defaultWindowSize(w.mainWindow()));
  // Founding swaps the central widget for the splitter in the same window, so the window object
  // and its pointer stay valid across the change.
  EXPECT_EQ(w.mainWindow()->centralWidget(), w.mainWindow()->findChild<QSplitter*>());
  EXPECT_TRUE(w.bookList()->isVisible());
}

// The fake records fatal errors in a list instead of ending the process, which is what lets the
// test go on and show that neither a ledger entry nor a change was made.
TEST_F(MainWindowTest, AFailedKeyGenerationEndsTheProgram) {
  fake.locked([] { return 0; });
  GuiCore core = fake.bind();
  // Replaced before the window is constructed, so the window only ever sees the failing version.
  core.generateKeyPair = []() -> Result<std::pair<PublicKey, PrivateKey>> { return fail("No entropy."); };
  window = std::make_unique<MainWindow>(core, settings, logging.guiLogger, updateFn);
  window->initGUI(true);
  QTest::mouseClick(find<QPushButton>(QStringLiteral("Start a New V.A.R.B.O.")), Qt::LeftButton);
  EXPECT_EQ(fake.locked([&] { return fake.fatalErrors; }), std::vector<std::string>{"Failed to generate key on startup!"});
  EXPECT_TRUE(fake.locked([&] { return fake.ledger.empty(); }));
  EXPECT_TRUE(changesOtherThanLog().empty());
}

// Founding changes the settings and the ledger, and the ledger step can be refused. The test lets
// it fail once and checks that the root key and the key pair are back as they were, then founds
// from the same screen.
TEST_F(MainWindowTest, AFailedFoundingLeavesNoRootKeyBehind) {
  const Keys before = settings.keys();
  GuiCore core = fake.bind();
  // Captured by reference in the callback below, so clearing it later changes the answer of a core
  // the window is already using.
  bool refuse = true;
  // The fake's own function is kept so that the second attempt really writes to the fake ledger.
  auto admit = core.makeAdminUser;
  core.makeAdminUser = [&](const std::string& key) -> Status {
    if (refuse) return fail("The ledger refused the change.");
    return admit(key);
  };
  window = std::make_unique<MainWindow>(core, settings, logging.guiLogger, updateFn);
  window->initGUI(true);
  // The founding screen's size serves as a marker: a window still this size after the failure has
  // not moved on to the normal layout.
  const QSize bootstrapSize = window->mainWindow()->size();
  QTest::mouseClick(find<QPushButton>(QStringLiteral("Start a New V.A.R.B.O.")), Qt::LeftButton);
  QMessageBox* box = errorDialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("The ledger refused the change."));
  // The test disposes of the box itself, so the second attempt starts with no error dialog left
  // over.
  delete box;
  EXPECT_FALSE(settings.rootKey().has_value());
  EXPECT_EQ(settings.publicKey(), before.publicKey);
  EXPECT_EQ(settings.privateKey(), before.privateKey);
  EXPECT_EQ(window->mainWindow()->size(), bootstrapSize);
  EXPECT_TRUE(changesOtherThanLog().empty());

  // The same screen can then found the collection after all.
  refuse = false;
  QTest::mouseClick(find<QPushButton>(QStringLiteral("Start a New V.A.R.B.O.")), Qt::LeftButton);
  ASSERT_TRUE(settings.rootKey().has_value());
  // The root is still the key from before the first attempt. Had the failed attempt left its new
  // pair in the settings, that pair's public key would have become the root here.
  EXPECT_EQ(*settings.rootKey(), *before.publicKey);
  EXPECT_EQ(changesOtherThanLog(), std::vector<uint8_t>{7});
}

TEST_F(MainWindowTest, EnterInTheRootKeyConnectsAndAPastedKeyIsTrimmed) {
  open(true);
  QLineEdit* entry = find<QLineEdit>(QStringLiteral("Root Key"));
  ASSERT_NE(entry, nullptr);
  // The clipboard holds 70 characters: a line break and two spaces, the 64 digits, then a space
  // and a Windows line end. Only the 64 in the middle may count.
  QGuiApplication::clipboard()->setText(QStringLiteral("\n  ") + QString(64, QLatin1Char('a')) + QStringLiteral(" \r\n"));
  entry->setFocus();
  entry->paste();
  QTest::keyClick(entry, Qt::Key_Return);
  EXPECT_EQ(errorDialog(), nullptr);
  ASSERT_TRUE(settings.rootKey().has_value());
  EXPECT_EQ(toHex(*settings.rootKey()), std::string(64, 'a'));
  // Looks at the text handed to the decoder, which shows that the window does the trimming and
  // does not leave it to the decoder. at(0) throws if the decoder was never asked.
  EXPECT_EQ(fake.locked([&] { return fake.decoded.at(0).first; }), std::string(64, 'a'));
}

TEST_F(MainWindowTest, JoiningTakesA32ByteKeyAndRefusesAnythingElse) {
  const Keys before = settings.keys();
  // 64 hexadecimal digits make 32 bytes. With "00" appended, as in the table below, there are 66
  // digits or 33 bytes, one byte too many.
  const std::string key(64, 'a');
  const std::string upperKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  // The person reads what a root key looks like; the log keeps the decoder's words.
  struct Case {
    std::string entry;
    std::string logged;  // empty: accepted
  } cases[] = {
      {"", "Invalid root key: Decode (from hex) produces the wrong length."},
      {std::string(32, '0'), "Invalid root key: Decode (from hex) produces the wrong length."},  // 16 bytes
      {"not a key at all", "Invalid root key: Decode failed."},
      // Words go to the decoder as typed; this stand-in reads only hexadecimal, so they fail here.
      {"aal aardwolf aargh aaron aal aal aal aal aal aal aal aal aal aal aal zyzzyvas", "Invalid root key: Decode failed."},
      {key + "00", "Invalid root key: Decode (from hex) produces the wrong length."},
      {upperKey, ""},
  };
  // One sentence for all the refused entries, whether the length was wrong or the text could not
  // be decoded; the exact reason is looked up in the log instead.
  const std::string shown = "That does not look like a root key: it should be 16 words or 64 hexadecimal digits.";
  MainWindow& w = open(true);
  const QSize bootstrapSize = w.mainWindow()->size();
  QLineEdit* entry = find<QLineEdit>(QStringLiteral("Root Key"));
  QPushButton* connect = find<QPushButton>(QStringLiteral("Connect to an Existing V.A.R.B.O."));
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(connect, nullptr);
  // The accepted entry has to stay last in the table. It stores a root key and replaces the
  // founding screen, so a refused entry after it would fail the check for an absent root key and
  // would have no screen to type into.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    entry->setText(QString::fromStdString(c.entry));
    QTest::mouseClick(connect, Qt::LeftButton);
    if (!c.logged.empty()) {
      QMessageBox* box = errorDialog();
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text().toStdString(), shown);
      EXPECT_TRUE(logged(c.logged));
      EXPECT_FALSE(settings.rootKey().has_value());
      EXPECT_EQ(w.mainWindow()->size(), bootstrapSize);
      EXPECT_EQ(entry->text().toStdString(), c.entry);  // left for the user to correct
      EXPECT_TRUE(changesOtherThanLog().empty());
      // Removed before the next round, so that errorDialog() cannot find this round's box and pass
      // it off as the next one's.
      delete box;
    } else {
      EXPECT_EQ(errorDialog(), nullptr);
      ASSERT_TRUE(settings.rootKey().has_value());
      // The entry was typed in capitals. toHex writes small letters, so this compares the decoded
      // bytes and not the spelling.
      EXPECT_EQ(toHex(*settings.rootKey()), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
      EXPECT_EQ(w.mainWindow()->size(), test::defaultWindowSize(w.mainWindow()));
      EXPECT_EQ(changesOtherThanLog(), std::vector<uint8_t>{7});
    }
  }
  auto decoded = fake.locked([&] { return fake.decoded; });
  // Equal counts show that each click asked the decoder exactly once, the empty entry included:
  // the window does not turn anything away by itself.
  ASSERT_EQ(decoded.size(), std::size(cases));
  for (size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_EQ(decoded[i].first, cases[i].entry);
    // The second value is the length asked of the decoder, 32 bytes for a key, and it is the same
    // whatever was typed.
    EXPECT_EQ(decoded[i].second, 32);
  }
  // Joining keeps this computer's own key pair and writes nothing to the ledger.
  EXPECT_EQ(settings.publicKey(), before.publicKey);
  EXPECT_EQ(settings.privateKey(), before.privateKey);
  EXPECT_TRUE(fake.locked([&] { return fake.ledger.empty(); }));
}

TEST_F(MainWindowTest, WithARootKeyTheLedgerIsReadAndAFailureEndsTheProgram) {
  // Set before the window opens, because opening with a root key is what starts the read.
  fake.ledgerReadError = "Broken ledger line 3.";
  MainWindow& w = open(false);
  EXPECT_EQ(w.mainWindow()->size(), test::defaultWindowSize(w.mainWindow()));
  EXPECT_EQ(find<QPushButton>(QStringLiteral("Start a New V.A.R.B.O.")), nullptr);
  EXPECT_FALSE(logged("Bootstrapping"));
  // The read may still be running when open() returns, so the test waits for the error to be
  // recorded; only then are the count of reads and the message meaningful.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fake.locked([&] { return fake.fatalErrors.empty(); }); }, WAIT_MS));
  EXPECT_EQ(fake.locked([&] { return fake.ledgerReads; }), 1);
  EXPECT_EQ(fake.locked([&] { return fake.fatalErrors; }), std::vector<std::string>{"Broken ledger line 3."});
}

TEST_F(MainWindowTest, TypingAndEnterBothSearchAndTheLatestTextIsStoredLast) {
  MainWindow& w = open(false);
  QLineEdit* field = find<QLineEdit>(QStringLiteral("Search Books"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Search Books"));

  // Each letter starts a search of its own and the hand-overs run on other threads. How many
  // queries arrive for the seven letters is left open; only the last one is fixed.
  QTest::keyClicks(field, QStringLiteral("tolkien"));
  w.waitForWorkers();
  auto queries = fake.locked([&] { return fake.queries; });
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back(), "tolkien");

  size_t before = queries.size();
  QTest::keyClick(field, Qt::Key_Return);
  w.waitForWorkers();
  queries = fake.locked([&] { return fake.queries; });
  // Exactly one more query: Enter searches again even though the text has not changed since the
  // last letter.
  ASSERT_EQ(queries.size(), before + 1);
  EXPECT_EQ(queries.back(), "tolkien");

  // A burst of edits: whatever the threads' order, the query stored last is the field's text.
  for (int i = 0; i < 30; ++i) QTest::keyClick(field, Qt::Key_Backspace);
  // The field is empty by now: 7 of the 30 backspaces removed "tolkien" and the other 23 struck an
  // empty field, which must do no harm.
  QTest::keyClicks(field, QStringLiteral("author:le guin"));
  w.waitForWorkers();
  EXPECT_EQ(fake.locked([&] { return fake.queries.back(); }), "author:le guin");
}

TEST_F(MainWindowTest, TypingGoesOnWhileTheSearchHoldsItsLock) {
  // The search's query lock is held elsewhere: every hand-over waits, the field does not.
  std::promise<void> release;
  // Shared, because several workers wait on it at the same time and a plain future allows only one
  // reader.
  std::shared_future<void> released = release.get_future().share();
  std::mutex m;
  std::vector<std::string> queries;
  GuiCore core = fake.bind();
  core.requestSearchQuery = [&](const std::string& query) {
    // The wait comes before the lock. The other way round, a worker would hold m while waiting,
    // the check further down would block on m, and the release after that check would never be
    // reached.
    released.wait();
    std::lock_guard lock(m);
    queries.push_back(query);
  };
  window = std::make_unique<MainWindow>(core, settings, logging.guiLogger, updateFn);
  window->initGUI(false);
  QLineEdit* field = find<QLineEdit>(QStringLiteral("Search Books"));
  QTest::keyClicks(field, QStringLiteral("dune"));
  QTest::keyClick(field, Qt::Key_Return);
  // The text is complete although no hand-over has returned, so the key presses were handled
  // without waiting for any of them.
  EXPECT_EQ(field->text(), QStringLiteral("dune"));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(queries.empty());
  }
  // Must come before waitForWorkers(), which would otherwise wait for workers that are themselves
  // waiting for this. Once it returns, the last query is settled.
  release.set_value();
  window->waitForWorkers();
  // The earlier guard sits in a block of its own so that m is free while the workers store their
  // queries; it is taken again only after they have finished.
  std::lock_guard lock(m);
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back(), "dune");
}

TEST_F(MainWindowTest, TheListFollowsTheSearchResults) {
  for (std::string id : {"a", "b", "c", "d", "e"}) {
    Book book;
    book.Id = id;
    book.Title = "Title " + id + " In Case";
    // A row needs both: the result list gives the order and the ids, the catalogue gives the book
    // behind each id.
    fake.books[id] = book;
    fake.results.push_back(id);
  }
  MainWindow& w = open(false);
  BookListModel* model = w.bookListModel();
  // Announces a change in the search; the rows arrive later through the event loop, hence the wait
  // for the row count.
  w.updateGUI(SCSearch);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 5; }, WAIT_MS));
  EXPECT_EQ(model->data(model->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("Title a In Case"));
  EXPECT_EQ(model->data(model->index(4, 0), Qt::DisplayRole).toString(), QStringLiteral("Title e In Case"));

  // Choosing a row opens that book.
  w.bookList()->setCurrentIndex(model->index(3, 0));
  // Checked without waiting: the row is chosen on the GUI thread, and the page is in place when
  // setCurrentIndex returns.
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  EXPECT_TRUE(logged("(Re)Loaded view page for book with id d"));

  // A shorter list is published: until the refresh the rows are the books they were, whole.
  fake.locked([&] {
    fake.results = {"a", "b"};
    fake.books.erase("b");  // and b leaves the catalogue
    return 0;
  });
  // The model answers from the rows of its last refresh and not from the core. Otherwise a
  // painting view could ask for row 4 of a list that now has two entries.
  EXPECT_EQ(model->rowCount(), 5);
  EXPECT_EQ(model->data(model->index(4, 0), Qt::DisplayRole).toString(), QStringLiteral("Title e In Case"));
  EXPECT_EQ(model->data(model->index(1, 0), Qt::DisplayRole).toString(), QStringLiteral("Title b In Case"));

  // The refresh brings the new length; a hit whose book has gone is left out and logged, and the
  // selected book, no longer listed, is no longer selected.
  std::thread([&] { w.updateGUI(SCSearch); }).join();
  // Two ids were published, a and b, but b has no book any more, so one row remains and not two.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 1; }, WAIT_MS));
  EXPECT_EQ(model->data(model->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("Title a In Case"));
  EXPECT_TRUE(logged("book b disappeared"));
  EXPECT_TRUE(w.bookList()->selectionModel()->selectedIndexes().isEmpty());
}

// A long list refreshed again and again (each letter typed, each step of a sync): the view keeps its
// place, the rows in view show the results published last, and the model stays consistent while rows
// come and go at its end.
TEST_F(MainWindowTest, RefreshingALongListKeepsTheViewsPlaceAndShowsTheNewestResults) {
  // Replaces the result list under one lock, so a refresh sees either the old list or the new one.
  // The books of earlier calls stay in the catalogue; a different prefix gives new ids, such as
  // "old7" with the title "old title 7".
  auto publish = [&](const std::string& prefix, int count) {
    fake.locked([&] {
      fake.results.clear();
      for (int i = 0; i < count; ++i) {
        std::string id = prefix + std::to_string(i);
        fake.books[id] = Book{id, prefix + " title " + std::to_string(i), "", "", "", "", "", ""};
        fake.results.push_back(id);
      }
      return 0;
    });
  };
  publish("old", 20000);
  MainWindow& w = open(false);
  BookListModel* model = w.bookListModel();
  // Listens to the model's signals and aborts the test as soon as rows are inserted or removed in
  // a way that breaks Qt's rules for models.
  QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  w.refreshBookList();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 20000; }, WAIT_MS));
  QScrollBar* bar = w.bookList()->verticalScrollBar();
  // Lets the view lay out the new rows; before that the scroll bar may have no range to move in.
  QApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);
  // Half way down, so that a jump to the top would show; at position 0 it could not be told from
  // staying put.
  bar->setValue(bar->maximum() / 2);
  int place = bar->value();
  QModelIndex top = w.bookList()->indexAt(QPoint(5, 5));
  ASSERT_TRUE(top.isValid());
  EXPECT_EQ(model->data(top, Qt::DisplayRole).toString().toStdString(), "old title " + std::to_string(top.row()));

  // The spies start after the first fill, so they count only what the later refreshes do.
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
  // Two publications before the GUI thread gets to refresh: one refresh, showing the newer.
  publish("older", 20000);
  // Joined without running the event loop, so this request and the next are both still pending
  // when qWaitFor begins. That makes the merging into one refresh certain and not a matter of
  // timing.
  std::thread([&] { w.refreshBookList(); }).join();
  publish("newer", 30000);
  std::thread([&] { w.refreshBookList(); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 30000; }, WAIT_MS));
  QApplication::processEvents();
  EXPECT_EQ(changes.count(), 1);
  // A reset would make the view forget its scroll position and its selection, so growing from
  // 20000 to 30000 rows must be reported as changed and inserted rows.
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(bar->value(), place);
  EXPECT_EQ(w.bookList()->indexAt(QPoint(5, 5)).row(), top.row());
  EXPECT_EQ(model->data(model->index(top.row(), 0), Qt::DisplayRole).toString().toStdString(),
            "newer title " + std::to_string(top.row()));
  EXPECT_EQ(model->data(model->index(29999, 0), Qt::DisplayRole).toString(), QStringLiteral("newer title 29999"));

  // Shorter and longer lists, down to none and back, each refreshed on its own.
  for (int count : {7, 0, 3, 12000}) {
    // The sizes run from 30000 to 7, 0, 3 and 12000, which covers removing rows, emptying the
    // model and filling it again from nothing.
    publish("n" + std::to_string(count), count);
    w.refreshBookList();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == count; }, WAIT_MS)) << count;
    // With no rows there is no last row to read; count - 1 would be -1.
    if (count > 0) {
      EXPECT_EQ(model->data(model->index(count - 1, 0), Qt::DisplayRole).toString().toStdString(),
                "n" + std::to_string(count) + " title " + std::to_string(count - 1));
    }
  }
  EXPECT_EQ(resets.count(), 0);
}

TEST_F(MainWindowTest, TheListAnswersTheKeysAndClicksACatalogueUserExpects) {
  for (std::string id : {"a", "b", "c"}) {
    fake.books[id] = Book{id, "A rather long title of book " + id + " that the list cuts off", "", "", "", "", "", ""};
    fake.results.push_back(id);
  }
  MainWindow& w = open(false);
  w.mainWindow()->activateWindow();
  // Keyboard focus is only given to widgets in the active window, and the rest of the test depends
  // on focus.
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.mainWindow()));
  BookListModel* model = w.bookListModel();
  w.updateGUI(SCSearch);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 3; }, WAIT_MS));
  EXPECT_EQ(model->data(model->index(1, 0), Qt::ToolTipRole).toString(),
            QStringLiteral("A rather long title of book b that the list cuts off"));

  // Ctrl+F finds the search field, Escape empties it, Down enters the list on the first book.
  w.bookList()->setFocus();
  // Sent to whatever has the focus, here the list, to show that the shortcut works from outside
  // the search field.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), w.searchField());
  QTest::keyClicks(w.searchField(), QStringLiteral("zauber"));
  QTest::keyClick(w.searchField(), Qt::Key_Escape);
  EXPECT_EQ(w.searchField()->text(), QString());
  w.waitForWorkers();
  // Emptying the field is an edit like any other, so it hands over an empty query and does not
  // leave the search on "zauber".
  EXPECT_EQ(fake.locked([&] { return fake.queries.back(); }), "");
  QTest::keyClick(w.searchField(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), w.bookList());
  EXPECT_EQ(w.bookList()->currentIndex().row(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageName() == QStringLiteral("Book"); }, WAIT_MS));

  // Enter opens the current book again, a fresh page.
  QWidget* shown = w.primaryPane().currentPage();
  // Empties the pane but leaves the first book current in the list. Enter therefore has to open it
  // without any change of the current row to react to.
  w.setPrimaryNothingOpen();
  QTest::keyClick(w.bookList(), Qt::Key_Return);
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  EXPECT_NE(w.primaryPane().currentPage(), shown);

  // A click on the book already selected opens it again; a click on another opens that one once.
  w.setPrimaryNothingOpen();
  QRect first = w.bookList()->visualRect(model->index(0, 0));
  QTest::mouseClick(w.bookList()->viewport(), Qt::LeftButton, {}, first.center());
  EXPECT_EQ(pageName(), QStringLiteral("Book"));
  // The count so far is the base line: the click on the second row must not open the first book
  // once more on the way.
  int opened = logCount("(Re)Loaded view page for book with id a");
  QRect second = w.bookList()->visualRect(model->index(1, 0));
  QTest::mouseClick(w.bookList()->viewport(), Qt::LeftButton, {}, second.center());
  // Clicking another row both changes the current row and counts as a click. Each of the two can
  // open a book, so a count of one shows that they do not both do it.
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id b"), 1);
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id a"), opened);
}

TEST_F(MainWindowTest, TheEmptyListSaysWhy) {
  std::promise<void> readDone;
  std::shared_future<void> finishRead = readDone.get_future().share();
  GuiCore core = fake.bind();
  // Holds the ledger read until the test sets readDone, so the loading text can be checked without
  // racing against the read.
  core.readTransactions = [finishRead]() -> Status {
    finishRead.wait();
    return {};
  };
  window = std::make_unique<MainWindow>(core, settings, logging.guiLogger, updateFn);
  window->initGUI(false);
  EXPECT_EQ(window->bookList()->emptyText(), QStringLiteral("Loading the catalogue…"));
  EXPECT_EQ(window->bookList()->accessibleDescription(), QStringLiteral("Loading the catalogue…"));
  readDone.set_value();
  // An empty catalogue: the welcome in the pane says what to do, the list nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageName() == QStringLiteral("Welcome"); }, WAIT_MS));
  EXPECT_EQ(window->bookList()->emptyText(), QString());
  window.reset();

  // A computer still bootstrapping reads no ledger: nothing is loading.
  open(true);
  EXPECT_NE(window->bookList()->emptyText(), QStringLiteral("Loading the catalogue…"));
  window.reset();

  // A catalogue with books of which the search finds none.
  fake.books["a"] = Book{"a", "Alpha", "", "", "", "", "", ""};
  open(false);
  window->refreshBookList();
  // Until a refresh has delivered rows, even an empty set of them, the model has none to point to.
  // Waiting for that separates "not looked yet" from "looked and found nothing".
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->bookListModel()->rows() != nullptr; }, WAIT_MS));
  // The catalogue has one book while the fake's result list is still empty, which is exactly a
  // search without hits.
  EXPECT_EQ(window->bookList()->emptyText(), QStringLiteral("No books found."));
  // Not the welcome: that page is for a catalogue without books, and this one has Alpha.
  EXPECT_EQ(pageName(), QStringLiteral("Nothing open yet."));
}

TEST_F(MainWindowTest, TheButtonsOpenTheirPagesAndThePaneHoldsOnePage) {
  MainWindow& w = open(false);
  EXPECT_EQ(pageName(), QStringLiteral("Nothing open yet."));
  EXPECT_TRUE(logged("Loaded nothing open page"));
  const QString buttons[] = {QStringLiteral("Add Book"), QStringLiteral("Settings"), QStringLiteral("Information")};
  for (const QString& name : buttons) {
    QPushButton* button = find<QPushButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(pageName(), name);
    EXPECT_EQ(w.primaryPane().objectCount(), 1);
  }

  // Pages asked for from several threads at once: every request lands on the GUI thread and the
  // pane still holds exactly one page, the one asked for last.
  std::vector<std::thread> threads;
  // Four threads make 25 requests each, 100 in all. The sum t + i alternates between odd and even,
  // so each thread switches between the two pages and neighbouring threads start on different
  // ones.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 25; ++i) {
        if ((t + i) % 2) {
          w.setPrimaryNotFound();
        } else {
          w.setPrimaryInfo();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  w.setPrimarySettings();  // posted too, after all the others
  std::thread([&w] { w.setPrimarySettings(); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageName() == QStringLiteral("Settings"); }, WAIT_MS));
  QApplication::processEvents();
  // processEvents() leaves deferred deletions pending, so they are carried out here. Replaced
  // pages still waiting to be deleted would otherwise be counted as children of the pane below.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(w.primaryPane().objectCount(), 1);
  EXPECT_EQ(w.primaryPane().container()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
}

TEST_F(MainWindowTest, TheHookGetsEveryChangeOnAThreadOfItsOwn) {
  MainWindow& w = open(false);
  std::mutex m;
  // A multiset, because changes handled on several threads may arrive in any order while a lost or
  // doubled one must still show in the comparison.
  std::multiset<int> seen;
  bool onGuiThread = false;
  Qt::HANDLE gui = QThread::currentThreadId();
  w.primaryPane().setPrimaryPane(new QLabel(QStringLiteral("recorder")), [&](SubsystemChange change) {
    std::lock_guard lock(m);
    seen.insert(change.bits);
    onGuiThread = onGuiThread || QThread::currentThreadId() == gui;
  });
  // Every combination of the six bits, SCLog alone and no bit at all included, from another thread.
  std::thread([&] {
    // 0 to 63 are the 64 combinations of six bits.
    for (int bits = 0; bits < 64; ++bits) w.updateGUI(SubsystemChange{static_cast<uint8_t>(bits)});
  }).join();
  // The hook writes to locals of this test, so all its calls must be over before they are compared
  // and before they go out of scope.
  w.waitForWorkers();
  std::lock_guard lock(m);
  std::multiset<int> expected;
  for (int bits = 0; bits < 64; ++bits) expected.insert(bits);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(onGuiThread);
}

TEST_F(MainWindowTest, AHookMaySetAPageWithoutDeadlock) {
  MainWindow& w = open(false);
  // Setting a page also replaces the hook that is running at that moment. If the pane held a lock
  // of its own while calling the hook, the page could never be set and the wait below would run
  // out.
  w.primaryPane().setPrimaryPane(new QLabel(QStringLiteral("view")), [&w](SubsystemChange change) {
    if (change.Is(SCState)) w.setPrimaryNotFound();
  });
  // Two changes in one announcement; the hook's test for SCState has to match although another bit
  // is set as well.
  w.updateGUI(SCState | SCTransactions);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageName() == QStringLiteral("Not found."); }, WAIT_MS));
  EXPECT_EQ(w.primaryPane().objectCount(), 1);
}

TEST_F(MainWindowTest, CopyPutsTheLabelsCurrentTextOnTheClipboard) {
  MainWindow& w = open(false);
  auto* count = new QLabel(QStringLiteral("12"));
  QWidget* row = w.makeCopyable(count);
  w.primaryPane().setPrimaryPane(row, [](SubsystemChange) {});
  EXPECT_TRUE(count->wordWrap());
  // Changed after the row was built, so the button has to read the label when it is clicked and
  // not keep the text it was made with.
  count->setText(QStringLiteral("13"));
  QPushButton* copy = row->findChild<QPushButton*>();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
  const QString name = copy->accessibleName();
  // Recorded while the button still says "Copy". The longer "Copied" must fit into this same
  // width, or the text beside it would move.
  const int width = copy->width();
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("13"));
  // It says so for a moment, then is "Copy" again; its name stays, and the row does not shift.
  EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
  EXPECT_EQ(copy->accessibleName(), name);
  EXPECT_FALSE(copy->accessibleDescription().isEmpty());
  EXPECT_GE(copy->width(), copy->sizeHint().width());
  EXPECT_EQ(copy->width(), width);
  EXPECT_TRUE(QTest::qWaitFor([&] { return copy->text() == QStringLiteral("Copy"); }, WAIT_MS));
  EXPECT_EQ(copy->accessibleName(), name);
  EXPECT_TRUE(copy->accessibleDescription().isEmpty());
}

TEST_F(MainWindowTest, TheBootstrapWindowIsSizedToItsText) {
  MainWindow& w = open(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.mainWindow()));
  settle();
  QLabel* sentence = find<QLabel>(QStringLiteral("V.A.R.B.O. has not been configured. So"));
  ASSERT_NE(sentence, nullptr);
  // Measured with the label's own font, since the width in pixels differs from one system to the
  // next.
  const int oneLine = sentence->fontMetrics().horizontalAdvance(sentence->text());
  const int lineSpacing = sentence->fontMetrics().lineSpacing();
  // The sentence on one line, whole, and every control at its full size.
  EXPECT_GE(sentence->contentsRect().width(), oneLine);
  EXPECT_LT(sentence->height(), 2 * lineSpacing);
  QWidget* screen = w.mainWindow()->centralWidget();
  for (QWidget* control : screen->findChildren<QWidget*>()) {
    // The search through the children also finds the entry field and plain containers; only
    // buttons and labels are measured.
    if (!qobject_cast<QPushButton*>(control) && !qobject_cast<QLabel*>(control)) continue;
    SCOPED_TRACE(control->accessibleName().toStdString());
    EXPECT_GE(control->width(), control->minimumSizeHint().width());
    auto* label = qobject_cast<QLabel*>(control);
    // The height of a wrapping label depends on the width it was given, so its size hint would be
    // the wrong measure here.
    EXPECT_GE(control->height(), label != nullptr && label->wordWrap() ? label->heightForWidth(label->width())
                                                                        : control->sizeHint().height());
    // Controls may be nested, so their position is first converted to the screen's coordinates; a
    // control cut off at the edge would fail.
    EXPECT_TRUE(screen->rect().contains(QRect(control->mapTo(screen, QPoint(0, 0)), control->size())));
  }
  // At least the classic size, and not much more than the text needs.
  EXPECT_GE(w.mainWindow()->width(), 400);
  EXPECT_GE(w.mainWindow()->height(), 220);
  // Leaves 80 pixels for margins. A sentence 500 wide allows a window of up to 580, while one 300
  // wide still allows the minimum of 400.
  EXPECT_LE(w.mainWindow()->width(), std::max(400, oneLine + 80));

  // Narrower than the sentence, it goes on at a word boundary: every line whole, no word split.
  EXPECT_TRUE(sentence->wordWrap());
  // At two thirds of its length the sentence needs one and a half lines, so wrapping at words
  // should give two: at least two line heights and less than three.
  const int narrow = oneLine * 2 / 3;
  EXPECT_GE(sentence->heightForWidth(narrow), 2 * lineSpacing);
  EXPECT_LT(sentence->heightForWidth(narrow), 3 * lineSpacing);
}

TEST_F(MainWindowTest, EveryControlHasAnAccessibleName) {
  fake.books["b1"] = Book{"b1", "Der Zauberberg", "Thomas Mann", "", "", "", "", ""};
  // Looks through the window that exists when it is called, so the same function serves both
  // windows of the loop and each page opened in them.
  auto controls = [&] {
    QList<QWidget*> out;
    for (auto* widget : window->mainWindow()->findChildren<QAbstractButton*>()) out.append(widget);
    for (auto* widget : window->mainWindow()->findChildren<QLineEdit*>()) out.append(widget);
    for (auto* widget : window->mainWindow()->findChildren<QAbstractItemView*>()) out.append(widget);
    return out;
  };
  for (bool bootstrapping : {true, false}) {
    MainWindow& w = open(bootstrapping);
    QList<QWidget*> all = controls();
    // At least the three controls of the founding screen, two buttons and the root key field, or
    // in normal use three buttons, the search field and the list. Without this an empty search
    // would pass the loop below.
    EXPECT_GE(all.size(), bootstrapping ? 3 : 5);
    for (QWidget* control : all) {
      EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();
    }
    if (bootstrapping) {
      window.reset();
      continue;
    }
    // The book pages' controls say what they do, also where the visible text is a bare verb.
    const std::string pages[] = {"b1", "edit b1", "add"};
    for (const std::string& which : pages) {
      if (which == "b1") w.setPrimaryDisplayBook("b1");
      if (which == "edit b1") w.setPrimaryEditBook("b1");
      if (which == "add") w.setPrimaryEditBook(NEW_BOOK_ID);
      // Deletes the previous page for good, so its controls are not found again and credited to
      // the page just opened.
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      for (QWidget* control : controls()) {
        QString name = control->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << which << " " << control->metaObject()->className();
        // A bare verb does not tell a listener what is being cancelled or filled in, so the name
        // has to say more than the visible text.
        EXPECT_NE(name, QStringLiteral("Cancel")) << which;
        EXPECT_NE(name, QStringLiteral("Autofill")) << which;
      }
    }
    // The page for adding a book was opened last and is still shown, so these are the full names
    // of its two buttons.
    EXPECT_NE(find<QPushButton>(QStringLiteral("Cancel Adding")), nullptr);
    EXPECT_NE(find<QPushButton>(QStringLiteral("Autofill from ISBN")), nullptr);
    window.reset();
  }
}

TEST_F(MainWindowTest, KeyboardFocusIsVisibleOnButtonsAndListRows) {
  fake.books["a"] = Book{"a", "Anna Karenina", "", "", "", "", "", ""};
  fake.results = {"a"};
  MainWindow& w = open(false);
  w.mainWindow()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.mainWindow()));
  w.updateGUI(SCSearch);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.bookListModel()->rowCount() == 1; }, WAIT_MS));

  QPushButton* add = find<QPushButton>(QStringLiteral("Add Book"));
  // Moves the focus elsewhere first, so that the first picture really shows the button without it.
  w.searchField()->setFocus();
  QImage unfocused = add->grab().toImage();
  // Focus is given as if by the Tab key, because a style may draw its focus mark only for focus
  // that came from the keyboard.
  add->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return add->hasFocus(); }, WAIT_MS));
  EXPECT_NE(add->grab().toImage(), unfocused);

  QRect row = w.bookList()->visualRect(w.bookListModel()->index(0, 0));
  w.searchField()->setFocus();
  // NoUpdate makes the row current without selecting it. It is current in both pictures and
  // selected in neither, so a difference between them can only come from the list gaining the
  // focus.
  w.bookList()->selectionModel()->setCurrentIndex(w.bookListModel()->index(0, 0), QItemSelectionModel::NoUpdate);
  QImage rowUnfocused = w.bookList()->viewport()->grab(row).toImage();
  w.bookList()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.bookList()->hasFocus(); }, WAIT_MS));
  EXPECT_NE(w.bookList()->viewport()->grab(row).toImage(), rowUnfocused);
}

}  // namespace
}  // namespace varbo

namespace varbo {
namespace {

// The status line reads the node's peer table and shows its summary and the last good exchange.
TEST_F(MainWindowTest, StatusLineShowsHowSyncingStands) {
  using Clock = std::chrono::system_clock;
  // A fixed moment, passed through the same formatLocalTime as the expected texts, so the result
  // does not depend on the time zone of the machine.
  const Clock::time_point at = Clock::from_time_t(1700000000);
  struct Row {
    SyncOverview overview;
    QString status;
    QString last;
  };
  // The cases are no peers, two idle ones, one whose flag is set and one with an error text; they
  // also cover the singular and the plural. In the last case the peer carries a time but the
  // overview has none, and the second label still reports no successful exchange.
  const std::vector<Row> rows = {
      {{}, "No other computers found yet", "No successful exchange yet"},
      {{{{"QmOne", at, "", false}, {"QmTwo", at, "", false}}, false, at},
       "Up to date with 2 computers",
       QString::fromStdString("Last successful exchange: " + formatLocalTime(at))},
      {{{{"QmOne", at, "", true}}, false, at}, "Syncing with 1 computer…",
       QString::fromStdString("Last successful exchange: " + formatLocalTime(at))},
      {{{{"QmOne", at, "Connection reset by peer.", false}}, false, std::nullopt},
       "Last sync with QmOne failed: Connection reset by peer.", "No successful exchange yet"},
  };
  MainWindow& w = open(false);
  ASSERT_NE(w.syncStatusLine(), nullptr);
  QLabel* status = find<QLabel>(QStringLiteral("Sync Status"));
  QLabel* last = find<QLabel>(QStringLiteral("Last Successful Exchange"));
  ASSERT_NE(status, nullptr);
  ASSERT_NE(last, nullptr);
  for (const Row& row : rows) {
    // The window is already running and may read the overview at any moment, so it is replaced
    // under the lock, before the change is announced.
    fake.locked([&] { fake.overview = row.overview; });
    // A change announced (not a log line) makes it look again at once.
    w.updateGUI(SCTransactions);
    // Waits for both texts at once, because checking one after the other could catch the second
    // label while it still shows the previous case.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == row.status && last->text() == row.last; }, WAIT_MS))
        << status->text().toStdString() << " | " << last->text().toStdString();
  }
}

TEST_F(MainWindowTest, StatusLineWaitsForTheBootstrapsEnd) {
  MainWindow& w = open(true);
  // While bootstrapping the label does not exist at all; it is not merely hidden or empty.
  EXPECT_EQ(find<QLabel>(QStringLiteral("Sync Status")), nullptr);
  // Called directly, without founding or joining, so the test covers only the change of screens
  // that both ways lead to.
  w.finishBootstrap();
  QApplication::processEvents();
  EXPECT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(QStringLiteral("Sync Status")) != nullptr; }, WAIT_MS));
}

}  // namespace
}  // namespace varbo
