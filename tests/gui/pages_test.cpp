// The settings and information pages in the real window, over a real ledger and real settings file:
// only the search results, the peer node's addresses and its table are stand-ins.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QProgressBar>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextList>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_core.h"
#include "gui/main_window.h"
#include "gui/pages/help_text.h"
#include "gui/pages/import_export.h"
#include "gui/pages/info_page.h"
#include "gui/run_gui.h"
#include "settings/key_text.h"
#include "transactions/book_edits.h"
#include "transactions/ledger.h"
#include "transactions/transaction.h"
#include "util/hex.h"

namespace varbo {
namespace {

// Runs the Settings and Information pages, with import and export, over real settings, logging and
// a real ledger. A change starts either at a control of the window or in fromRoot, which signs it
// with the root key and evaluates it on another thread. The ledger, settings and loggers announce
// through updateFn, which records the change bits, updates the settings file and passes the change
// to the relay and so to the attached window. Tests seed the ledger, call open, press a page's
// button, then use settle or a wait of at most WAIT_MS before looking at widgets that are
// refreshed later.
constexpr int WAIT_MS = 10000;

// The hexadecimal form of the public key is also how the ledger names a user: tests look up Users
// by hex().
struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
  std::string hex() const { return toHex(publicKey); }
};

// Keys are new on each call, so their sort order changes from run to run; a test that compares
// rows has to sort its expectation instead of writing it down.
KeyPair newKeys() {
  auto pair = generateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return {pair->first, pair->second};
}

// One computer: settings with a file in a temporary folder, loggers, a real ledger under a root key
// held by "another computer", and the window; announcements reach the settings file and the window
// as the program's update sends them.
class PagesTest : public testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order of this list, and logging,
  // settings and ledger are handed updateFn, so it has to be declared before them. The lambda
  // holds only this and reaches for settings and relay when it is called.
  PagesTest()
      : updateFn([this](SubsystemChange change) {
          {
            // Announcements come from several threads. The inner block lets go of the lock before
            // settings and window are told, so nothing they do runs while updatesMutex is held; a
            // further announcement from there would otherwise lock it twice.
            std::lock_guard lock(updatesMutex);
            updates.push_back(change.bits);
          }
          // The settings are updated before the window hears of the change, and within the same
          // call, so a test can read the file straight after a click.
          if (change.Is(SCSettings)) settings.updateSettings(change);
          relay.updateGUI(change);
        }),
        logging(switches, updateFn),
        settings(switches, logging.settingsLogger),
        ledger(settings, logging.transactionsLogger, updateFn),
        fake(settings),
        root(newKeys()),
        me(newKeys()) {
    settings.usePaths(file("settings"), file("transactions"), file("state"));
    // Setting paths and keys must not count as a settings change: the first test expects no
    // SCSettings announcement and no settings file until a switch is clicked.
    settings.setKeys(Keys{me.publicKey, me.privateKey, root.publicKey});
    // The collection's founding: the root key makes itself an admin.
    fromRoot(root.hex(), "au");
    // Three results are why the Information page starts with a Search Count of 3.
    fake.results = {"x", "y", "z"};
  }

  ~PagesTest() override {
    // Detached first, so that an announcement still on its way finds no window while this one is
    // being destroyed. The events left over then run while the ledger, settings and fake core
    // still exist.
    relay.attach(nullptr);
    window.reset();
    QApplication::processEvents();
  }

  std::string file(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }

  // A change made on another computer (by the root key) that arrives here, off the GUI thread.
  void fromRoot(const std::string& subject, const std::string& value, const std::string& field = "") {
    // The growing step keeps changes made within one millisecond in order: at clock 1000 with
    // steps 0 and 1 they are stamped 1000 and 1001. Note that the parameters come as subject,
    // value, field, whereas signedTransaction takes subject, field, value.
    Transaction t =
        signedTransaction(subject, field, value, root.publicKey, currentMilliseconds() + clockStep++, root.privateKey);
    // The join means the ledger already holds the change when this returns, and it lets the lambda
    // capture the locals by reference. What may still be pending is the window's reaction, so
    // callers settle or wait for that.
    std::thread([&] { ledger.evaluateTransactions({t}); }).join();
  }

  MainWindow& open() {
    // Starts from the fake's functions and replaces those these pages need with the real decoder,
    // ledger and log. The addresses and peers are read through this at each call, so a test may
    // change them after the window is open.
    GuiCore core = fake.bind();
    core.decodeEncodedBinary = [](const std::string& text, int hint) { return decodeEncodedBinary(text, hint); };
    core.currentState = [this] { return ledger.state(); };
    core.changeUser = [this](const std::string& key, bool exists, bool admin) -> Status {
      auto change = makeUserChange(settings, key, exists, admin);
      if (!change) return std::unexpected(change.error());
      // Evaluated before returning, so after a click on the Users tab a test can look at
      // ledger.state() without waiting. When no change can be made the error goes back and the
      // ledger is left alone.
      ledger.evaluateTransactions(std::move(*change));
      return {};
    };
    core.listenAddresses = [this] { return addresses; };
    core.computerStatuses = [this] {
      std::lock_guard lock(peersMutex);
      // Stays true once it has been set, so a single read on the GUI thread is still seen at the
      // end of the test, whatever thread the later reads use.
      peerReadOnGuiThread = peerReadOnGuiThread || QThread::currentThread() == qApp->thread();
      ++peerReads;
      return peers;
    };
    core.logEntryAt = [this](int offset) { return logging.logEntryAt(offset); };
    // Looked at once, while the core is put together, so a test has to set realEvaluations before
    // it calls open().
    if (realEvaluations) {
      core.evaluateTransactions = [this](std::vector<Transaction> batch) {
        evaluationThreads.fetch_add(QThread::currentThread() == qApp->thread() ? 1000 : 1);
        ledger.evaluateTransactions(std::move(batch));
      };
    }
    window = std::make_unique<MainWindow>(core, settings, logging.guiLogger, updateFn);
    window->initGUI(false);
    // Attached after the window is built, so no announcement reaches a half-made one. Changes
    // seeded before open() are not lost: the pages read them from the ledger through currentState.
    relay.attach(window.get());
    return *window;
  }

  // Finds the button by accessible name, which often differs from its text: several buttons say
  // "Copy". A missing button fails the test but ends only this function; the caller carries on.
  void press(const QString& name) {
    QPushButton* button = find<QPushButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Null when the current page is not a set of tabs.
  QTabWidget* pageTabs() const { return qobject_cast<QTabWidget*>(window->primaryPane().currentPage()); }

  void showTab(const QString& title) {
    QTabWidget* tabs = pageTabs();
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
      if (tabs->tabText(i) == title) tabs->setCurrentIndex(i);
    }
    // An unknown title leaves the loop without switching, so this check keeps a test from going on
    // with the wrong tab.
    ASSERT_EQ(tabs->tabText(tabs->currentIndex()), title);
  }

  // The visible widget of that class and accessible name, or nullptr.
  template <class W>
  W* find(const QString& name) const {
    // Widgets on a tab that is not showing are not visible and so are not found; showTab has to
    // come first. Tests also use the null result to prove that something is not on screen.
    for (W* widget : window->mainWindow()->findChildren<W*>()) {
      if (widget->accessibleName() == name && widget->isVisible()) return widget;
    }
    return nullptr;
  }

  QRadioButton* radio(const QString& group, const QString& option) const {
    for (QRadioButton* button : window->mainWindow()->findChildren<QRadioButton*>()) {
      // Option texts such as "Yes" and "No" recur in row after row, so the accessible description,
      // which holds the row's name, tells the groups apart.
      if (button->text() == option && button->accessibleDescription() == group && button->isVisible()) return button;
    }
    return nullptr;
  }

  // Lets the hooks run and the GUI thread take what they posted.
  void settle() {
    // One round waits for the workers and then handles what they posted. Handling it can start
    // further work, whose result is only seen in a later round, hence the repeats.
    for (int i = 0; i < 3; ++i) {
      window->waitForWorkers();
      QApplication::processEvents();
    }
  }

  int changesWith(SubsystemChange bit) {
    std::lock_guard lock(updatesMutex);
    // One announcement can carry several bits, and it counts for each subsystem it names.
    return static_cast<int>(
        std::count_if(updates.begin(), updates.end(), [&](uint8_t b) { return (b & bit.bits) != 0; }));
  }

  bool logged(const std::string& text) const {
    // Goes through the kept entries and matches a part of the text, so whatever stands before the
    // searched words does not matter. Nothing clears the log between steps: a line logged earlier
    // in the test matches as well.
    for (int i = 0; i < logEntriesKept; ++i) {
      if (logging.logEntryAt(i).find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The texts of the "Users" tab's rows, top to bottom, each "key text|control".
  std::vector<std::string> userRows() const {
    std::vector<std::string> out;
    // No visible container, as for a user without the right to change users, gives an empty list
    // and not a failure.
    QWidget* rows = find<QWidget>(QStringLiteral("Users of the Collection"));
    if (!rows) return out;
    for (int i = 0; i < rows->layout()->count(); ++i) {
      QWidget* line = rows->layout()->itemAt(i)->widget();
      auto labels = line->findChildren<QLabel*>();
      auto* select = line->findChild<QComboBox*>();
      // A row with a combo box gives its current choice. One's own row has none, so its second
      // label is taken, which makes the entry end in "|(me)".
      out.push_back(labels.at(0)->text().toStdString() + "|" +
                    (select ? select->currentText().toStdString() : labels.at(1)->text().toStdString()));
    }
    return out;
  }

  // Follows the setting of the moment: the same key gives words or hexadecimal depending on
  // encodeWordsOverHex when this is called, so text kept from before a switch no longer matches.
  QString display(const KeyPair& key) const {
    return QString::fromStdString(*encodeBinaryByPreference(settings, key.publicKey));
  }

  // The value label of the information page's row of that label, or nullptr.
  QLabel* formLabel(const QString& label) const {
    // Reads the first tab, General, whichever tab is showing. The first row with the label wins;
    // address rows after the first have an empty label and cannot be told apart this way.
    auto* form = pageTabs()->widget(0)->findChild<QFormLayout*>();
    for (int row = 0; row < form->rowCount(); ++row) {
      auto* name = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
      if (name && name->text() == label)
        return form->itemAt(row, QFormLayout::FieldRole)->widget()->findChild<QLabel*>();
    }
    return nullptr;
  }

  QString formValue(const QString& label) const {
    QLabel* value = formLabel(label);
    // The marker tells a row that does not exist from one whose value is empty.
    return value ? value->text() : QStringLiteral("<no row>");
  }

  // Finds a box whether or not it is visible, so one that was closed but not yet deleted still
  // turns up. Tests get rid of the old box before they look for the next.
  QMessageBox* dialog() const { return window->mainWindow()->findChild<QMessageBox*>(); }

  // The order of these members matters, as they are destroyed from the bottom up: the window goes
  // before the ledger, settings and logging it uses, and the folder is removed after the objects
  // that write into it.
  QTemporaryDir dir;
  LogSwitches switches;
  std::mutex updatesMutex;
  std::vector<uint8_t> updates;
  GuiRelay relay;
  UpdateFn updateFn;
  Logging logging;
  Settings settings;
  Ledger ledger;
  test::FakeCore fake;
  KeyPair root;
  KeyPair me;
  int64_t clockStep = 0;
  std::vector<std::string> addresses{"/ip4/127.0.0.1/tcp/4001"};
  // Guards peers, peerReadOnGuiThread and peerReads, which the statuses function touches on a
  // worker while the test reads or changes them.
  std::mutex peersMutex;
  std::vector<ComputerStatus> peers;
  bool peerReadOnGuiThread = false;
  int peerReads = 0;
  // Book changes go to the real ledger rather than the fake's map; each evaluation off the GUI
  // thread counts 1, on it 1000.
  bool realEvaluations = false;
  std::atomic<int> evaluationThreads{0};
  std::unique_ptr<MainWindow> window;
};

TEST_F(PagesTest, OpeningSettingsChangesNothingAndEachSwitchTakesEffectAndIsWritten) {
  open();
  press(QStringLiteral("Settings"));
  settle();
  EXPECT_TRUE(logged("[GUI] Loaded settings page"));
  // Presetting the radio buttons from the flags must not pass for the user's choice.
  EXPECT_EQ(changesWith(SCSettings), 0);
  EXPECT_FALSE(std::filesystem::exists(file("settings")));

  struct Switch {
    const char* row;
    std::atomic<bool>* flag;
    const char* fileLine;
  } table[] = {
      {"Log GUI", &switches.logGUI, "log-gui="},
      {"Log ISBN Lookup", &switches.logIsbnLookup, "log-isbn-lookup="},
      {"Log Networking", &switches.logNetworking, "log-networking="},
      {"Log Protocol", &switches.logProtocol, "log-protocol="},
      {"Log Search", &switches.logSearch, "log-search="},
      {"Log Settings", &switches.logSettings, "log-settings="},
      {"Log Transactions", &switches.logTransactions, "log-transactions="},
      {"Encode Binary As", &settings.encodeWordsOverHex, "encode-words-over-hex="},
  };
  int announced = 0;
  for (const Switch& s : table) {
    SCOPED_TRACE(s.row);
    const QString group = QString::fromLatin1(s.row);
    const bool words = group == QStringLiteral("Encode Binary As");
    const QString on = words ? QStringLiteral("Words") : QStringLiteral("Yes");
    const QString off = words ? QStringLiteral("Hexadecimal") : QStringLiteral("No");
    const bool before = *s.flag;
    ASSERT_NE(radio(group, on), nullptr);
    // Preset from the flag.
    EXPECT_EQ(radio(group, on)->isChecked(), before);
    EXPECT_EQ(radio(group, off)->isChecked(), !before);
    QTest::mouseClick(radio(group, before ? off : on), Qt::LeftButton);
    EXPECT_EQ(*s.flag, !before);
    // Each row is announced twice, once for the switch and once for switching back, and both are
    // counted in announced. The first row therefore expects 1 here, the second 3, and the eighth
    // 15.
    EXPECT_EQ(changesWith(SCSettings), ++announced);
    std::ifstream in(file("settings"));
    std::stringstream text;
    text << in.rdbuf();
    // The file must hold the new value: a flag that was on gives a line such as "log-gui=false".
    EXPECT_NE(text.str().find(std::string(s.fileLine) + (before ? "false" : "true")), std::string::npos) << text.str();
    // Back again, for the next rows' lines.
    QTest::mouseClick(radio(group, before ? on : off), Qt::LeftButton);
    EXPECT_EQ(*s.flag, before);
    ++announced;
  }

  // "Log Networking" to "No": the next networking line is not recorded; other loggers go on.
  ASSERT_TRUE(switches.logNetworking);
  QTest::mouseClick(radio(QStringLiteral("Log Networking"), QStringLiteral("No")), Qt::LeftButton);
  // Logged straight to the loggers, so the result depends on the switch alone and not on what the
  // pages happen to log.
  logging.networkingLogger.log("a networking line after the switch");
  logging.transactionsLogger.log("a transactions line after the switch");
  EXPECT_FALSE(logged("a networking line after the switch"));
  EXPECT_TRUE(logged("a transactions line after the switch"));
}

TEST_F(PagesTest, TheKeyFormChosenShowsOnTheInformationPageWhenItIsOpenedAgain) {
  // Written straight to the flag before the window exists, so the test starts from words whatever
  // the default is.
  settings.encodeWordsOverHex = true;
  open();
  press(QStringLiteral("Information"));
  const QString words = display(root);
  EXPECT_EQ(formValue(QStringLiteral("Root Key")), words);
  // A key is 32 bytes, so each of the sixteen words stands for two of them, and fifteen spaces lie
  // between the words.
  EXPECT_EQ(words.count(QLatin1Char(' ')), 15);  // sixteen words
  EXPECT_EQ(formValue(QStringLiteral("My Public Key")), display(me));

  // "Copy" beside the public key copies it in the form shown.
  press(QStringLiteral("Copy My Public Key"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), display(me));

  press(QStringLiteral("Settings"));
  QTest::mouseClick(radio(QStringLiteral("Encode Binary As"), QStringLiteral("Hexadecimal")), Qt::LeftButton);
  EXPECT_FALSE(settings.encodeWordsOverHex);
  // Opening the page again is what brings the new form.
  press(QStringLiteral("Information"));
  EXPECT_EQ(formValue(QStringLiteral("Root Key")).toStdString(), root.hex());
  EXPECT_EQ(formValue(QStringLiteral("My Public Key")).toStdString(), me.hex());
}

TEST_F(PagesTest, APlainUserSeesTheSentenceUntilAnotherComputerMakesItAnAdmin) {
  const QString sentence = QStringLiteral("You do not have permission to change users.");
  // The value is the permission: "u" makes a plain user, "au" an admin.
  fromRoot(me.hex(), "u");
  open();
  press(QStringLiteral("Settings"));
  showTab(QStringLiteral("Users"));
  EXPECT_NE(find<QLabel>(sentence), nullptr);
  EXPECT_EQ(find<QPushButton>(QStringLiteral("Add User")), nullptr);
  EXPECT_TRUE(logged("[GUI] Updated user settings page"));

  // The promotion arrives while the Users tab is open; the tab has to change by itself, without
  // being opened again. Below, the demotion has to take the controls away in the same way.
  fromRoot(me.hex(), "au");
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>(QStringLiteral("Add User")) != nullptr; }, WAIT_MS));
  EXPECT_EQ(find<QLabel>(sentence), nullptr);
  QLineEdit* entry = find<QLineEdit>(QStringLiteral("User Public Key"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->placeholderText(), QStringLiteral("User Public Key"));
  EXPECT_EQ(find<QComboBox>(QStringLiteral("New User Permissions"))->placeholderText(),
            QStringLiteral("(Permissions)"));
  // Our own row: "(me)", no control.
  std::vector<std::string> rows = userRows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), display(me).toStdString() + "|(me)"), rows.end());

  fromRoot(me.hex(), "u");
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(sentence) != nullptr; }, WAIT_MS));
  EXPECT_EQ(find<QPushButton>(QStringLiteral("Add User")), nullptr);
}

TEST_F(PagesTest, TheListIsSortedAndRevokingAsksFirst) {
  KeyPair b = newKeys(), c = newKeys(), d = newKeys();
  fromRoot(me.hex(), "au");
  fromRoot(b.hex(), "u");
  fromRoot(c.hex(), "au");
  fromRoot(d.hex(), "u");
  open();
  press(QStringLiteral("Settings"));
  showTab(QStringLiteral("Users"));

  // Admins first (root, me, c), then the users, each group by the key as shown.
  auto expectedRows = [&](std::vector<std::pair<QString, std::string>> admins,
                          std::vector<std::pair<QString, std::string>> users) {
    // Sorted by the text as displayed. Since the keys are random, b and d may come in either
    // order, and so may the three admins.
    std::sort(admins.begin(), admins.end());
    std::sort(users.begin(), users.end());
    std::vector<std::string> out;
    for (auto& [key, control] : admins) out.push_back(key.toStdString() + "|" + control);
    for (auto& [key, control] : users) out.push_back(key.toStdString() + "|" + control);
    return out;
  };
  EXPECT_EQ(userRows(), expectedRows({{display(root), "Admin"}, {display(me), "(me)"}, {display(c), "Admin"}},
                                     {{display(b), "User"}, {display(d), "User"}}));

  // The number of blocks shows whether anything was written: unchanged after "No", one more after
  // "Yes".
  const size_t ledgerBefore = ledger.blocksSnapshot().size();
  QComboBox* bSelect = find<QComboBox>(QStringLiteral("Permissions of ") + display(b));
  ASSERT_NE(bSelect, nullptr);
  EXPECT_EQ(bSelect->placeholderText(), QStringLiteral("(Select one)"));
  bSelect->setFocus();
  // The choices run Admin, User, Revoked, so one step down from User is a revocation and, further
  // below, one step down from Admin makes a plain user.
  QTest::keyClick(bSelect, Qt::Key_Down);  // "User" to "Revoked"
  QMessageBox* box = dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Revoke User"));
  EXPECT_EQ(
      box->text(),
      QStringLiteral("Are you sure you want to revoke all of %1's permissions? (They will be removed from this list)")
          .arg(display(b)));
  QPushButton* no = nullptr;
  for (auto* button : box->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("No")) no = button;
  }
  ASSERT_NE(no, nullptr);
  QTest::mouseClick(no, Qt::LeftButton);
  // A closed box that waits for its deferred deletion would still be found by dialog(), and the
  // second question could not be told from the first. Sending these events by hand deletes it now.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Refusing puts the combo back on "User", which is also what lets the next Down key ask the same
  // question again.
  EXPECT_EQ(bSelect->currentText(), QStringLiteral("User"));
  EXPECT_EQ(ledger.blocksSnapshot().size(), ledgerBefore);

  QTest::keyClick(bSelect, Qt::Key_Down);
  box = dialog();
  ASSERT_NE(box, nullptr);
  QPushButton* yes = nullptr;
  for (auto* button : box->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("Yes")) yes = button;
  }
  ASSERT_NE(yes, nullptr);
  QTest::mouseClick(yes, Qt::LeftButton);
  EXPECT_EQ(ledger.blocksSnapshot().size(), ledgerBefore + 1);
  // A revoked user leaves the map altogether. For those that remain the value is true for an admin
  // and false for a plain user.
  EXPECT_FALSE(ledger.state()->Users.contains(b.hex()));
  settle();
  // Five rows become four: root, me, c and d.
  ASSERT_TRUE(QTest::qWaitFor([&] { return userRows().size() == 4; }, WAIT_MS));

  // Admin to User needs no confirmation.
  QComboBox* cSelect = find<QComboBox>(QStringLiteral("Permissions of ") + display(c));
  ASSERT_NE(cSelect, nullptr);
  QTest::keyClick(cSelect, Qt::Key_Down);
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(ledger.state()->Users.at(c.hex()), false);
  settle();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Besides its control, c's place changes: it moves from the admins down among the users.
        return userRows() == expectedRows({{display(root), "Admin"}, {display(me), "(me)"}},
                                          {{display(c), "User"}, {display(d), "User"}});
      },
      WAIT_MS))
      << testing::PrintToString(userRows());
}

TEST_F(PagesTest, AddUserChecksThePermissionThenTheKey) {
  fromRoot(me.hex(), "au");
  open();
  press(QStringLiteral("Settings"));
  showTab(QStringLiteral("Users"));
  QComboBox* permission = find<QComboBox>(QStringLiteral("New User Permissions"));
  QLineEdit* entry = find<QLineEdit>(QStringLiteral("User Public Key"));
  ASSERT_TRUE(permission && entry);
  const KeyPair newcomer = newKeys();
  // Taken from the decoder itself, so the test does not repeat its wording. The 32 is the length
  // of a key in bytes.
  const std::string emptyError = decodeEncodedBinary("", 32).error().text();
  // A key refused is explained in plain words; the decoder's own are logged.
  const std::string notAKey = "That does not look like a public key: it should be 16 words or 64 hexadecimal digits.";
  struct Case {
    int permission;  // -1: none chosen
    std::string key;
    std::string error;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {-1, newcomer.hex(), "User permissions not selected.", ""},
      {0, std::string(32, 'a'), notAKey, "Decode (from hex) produces the wrong length."},  // 16 bytes
      {1, "", notAKey, emptyError},
      {1, "not a key", notAKey, "Decode failed."},
  };
  const size_t ledgerBefore = ledger.blocksSnapshot().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The first case pairs a valid key with no permission, so its message shows that the
    // permission is checked before the key.
    permission->setCurrentIndex(c.permission);
    entry->setText(QString::fromStdString(c.key));
    press(QStringLiteral("Add User"));
    QMessageBox* box = dialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), c.error);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged("[GUI] Invalid user public key: " + c.logged));
    }
    // Deleted at once, so that dialog() finds the next case's box and not this one.
    delete box;
    // Both fields keep what was given.
    EXPECT_EQ(permission->currentIndex(), c.permission);
    EXPECT_EQ(entry->text().toStdString(), c.key);
  }
  // An empty text here would make the empty-key case skip its log check, since empty stands for
  // "nothing logged" in the table.
  EXPECT_FALSE(emptyError.empty());
  EXPECT_EQ(ledger.blocksSnapshot().size(), ledgerBefore);

  // A key pasted with a space and a line feed around it is taken; both fields are emptied.
  permission->setCurrentIndex(1);
  entry->setText(QStringLiteral(" ") + display(newcomer) + QStringLiteral("\n"));
  press(QStringLiteral("Add User"));
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(permission->currentIndex(), -1);
  EXPECT_TRUE(entry->text().isEmpty());
  ASSERT_TRUE(ledger.state()->Users.contains(newcomer.hex()));
  EXPECT_FALSE(ledger.state()->Users.at(newcomer.hex()));
  settle();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find<QComboBox>(QStringLiteral("Permissions of ") + display(newcomer)); }, WAIT_MS));

  // Adding a key that is already a user gives it the permission chosen.
  permission->setCurrentIndex(0);
  // Given in hexadecimal this time, without a change of the setting.
  entry->setText(QString::fromStdString(newcomer.hex()));
  press(QStringLiteral("Add User"));
  EXPECT_TRUE(ledger.state()->Users.at(newcomer.hex()));
}

TEST_F(PagesTest, ARebuildKeepsWhatIsBeingTypedInTheNewUserRow) {
  fromRoot(me.hex(), "au");
  open();
  press(QStringLiteral("Settings"));
  showTab(QStringLiteral("Users"));
  QComboBox* permission = find<QComboBox>(QStringLiteral("New User Permissions"));
  QLineEdit* entry = find<QLineEdit>(QStringLiteral("User Public Key"));
  ASSERT_TRUE(permission && entry);
  permission->setCurrentIndex(0);
  // Eight digits of the sixty-four, a key only partly typed.
  QTest::keyClicks(entry, QStringLiteral("00112233"));

  // Sync traffic: another computer adds a user, and the tab is rebuilt.
  const KeyPair other = newKeys();
  fromRoot(other.hex(), "u");
  settle();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find<QComboBox>(QStringLiteral("Permissions of ") + display(other)); }, WAIT_MS));
  // Compares the pointers: the line edit itself has to survive the rebuild, not just its text. A
  // new widget with the text copied over would fail here.
  EXPECT_EQ(find<QLineEdit>(QStringLiteral("User Public Key")), entry);
  EXPECT_EQ(entry->text(), QStringLiteral("00112233"));
  EXPECT_EQ(permission->currentText(), QStringLiteral("Admin"));
}

TEST_F(PagesTest, TheInformationFormListsItsRowsAndItsCountsFollowTheChanges) {
  // Three addresses take three rows, of which only the first carries the label.
  addresses = {"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.2/tcp/4001", "/ip6/::1/tcp/4001"};
  fromRoot(me.hex(), "au");
  open();
  press(QStringLiteral("Information"));
  EXPECT_TRUE(logged("[GUI] Loaded info page"));
  QTabWidget* tabs = pageTabs();
  ASSERT_NE(tabs, nullptr);
  std::vector<QString> titles;
  for (int i = 0; i < tabs->count(); ++i) titles.push_back(tabs->tabText(i));
  EXPECT_EQ(titles, (std::vector<QString>{"General", "Logs", "Quick Help", "Copyright"}));

  auto* form = tabs->widget(0)->findChild<QFormLayout*>();
  std::vector<std::string> labels, values;
  for (int row = 0; row < form->rowCount(); ++row) {
    labels.push_back(qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget())->text().toStdString());
    values.push_back(form->itemAt(row, QFormLayout::FieldRole)->widget()->findChild<QLabel*>()->text().toStdString());
  }
  // Nine fixed rows and three for the addresses make twelve. The comparison of values below starts
  // at the third row, as the two keys are random; its 0, 3 and 2 are no books, the fake's three
  // results, and the two users root and me.
  EXPECT_EQ(labels, (std::vector<std::string>{"Root Key", "My Public Key", "My Address(es)", "", "", "Book Count",
                                              "Search Count", "User Count", "Settings File", "Data File", "Cache File",
                                              "Version"}));
  // The counts hold numbers before the page is first drawn.
  EXPECT_EQ((std::vector<std::string>(values.begin() + 2, values.end())),
            (std::vector<std::string>{addresses[0], addresses[1], addresses[2], "0", "3", "2", file("settings"),
                                      file("transactions"), file("state"), "2.0"}));

  // A book arrives from another computer; a new search publishes fewer results.
  fromRoot(root.hex() + "-1", "Dune", "title");
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return formValue(QStringLiteral("Book Count")) == QStringLiteral("1"); }, WAIT_MS));
  fake.locked([&] {
    fake.results = {"x"};
    return 0;
  });
  // Called from another thread on purpose, as a search would: the window has to bring the refresh
  // to the GUI thread itself.
  std::thread([&] { window->updateGUI(SCSearch); }).join();
  settle();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return formValue(QStringLiteral("Search Count")) == QStringLiteral("1"); }, WAIT_MS));
  // A screen reader reads the new counts, not the ones the labels were made with.
  EXPECT_EQ(formLabel(QStringLiteral("Search Count"))->accessibleName(), QStringLiteral("1"));
  EXPECT_EQ(formLabel(QStringLiteral("Book Count"))->accessibleName(), QStringLiteral("1"));

  // "Copy" beside a count copies the count of the moment.
  press(QStringLiteral("Copy Search Count"));
  // Would be "3" if the button had kept the text from when the page was made.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("1"));
  // The buttons count the addresses from 1, so number 3 copies addresses[2].
  press(QStringLiteral("Copy Address 3"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), addresses[2]);
}

TEST_F(PagesTest, WithoutAListeningAddressThereIsNoAddressRow) {
  addresses.clear();
  open();
  press(QStringLiteral("Information"));
  EXPECT_EQ(formValue(QStringLiteral("My Address(es)")), QStringLiteral("<no row>"));
  // The twelve rows of the form with three addresses, less those three.
  EXPECT_EQ(pageTabs()->widget(0)->findChild<QFormLayout*>()->rowCount(), 9);
}

TEST_F(PagesTest, TheLogTabShowsTheNewestLineFirstAndRefreshesOncePerBurst) {
  open();
  press(QStringLiteral("Information"));
  showTab(QStringLiteral("Logs"));
  auto* list = find<QListView>(QStringLiteral("Log"));
  ASSERT_NE(list, nullptr);
  auto* model = dynamic_cast<LogListModel*>(list->model());
  ASSERT_NE(model, nullptr);
  // The number of rows is fixed, however few lines have been logged so far.
  EXPECT_EQ(model->rowCount(), 1024);
  EXPECT_EQ(list->font().family(), QStringLiteral("IBM Plex Mono"));
  // Refreshes still due from opening the page must be over before the count is taken, or they
  // would be charged to the burst.
  settle();

  // A burst of lines from another thread, as a sync logs them: the rows are read again once.
  const int before = model->refreshes();
  // Joined before settle, so all 2000 lines are in the log by the time the GUI thread handles
  // their announcements.
  std::thread([&] {
    for (int i = 0; i < 2000; ++i) logging.networkingLogger.log("sync line", i);
  }).join();
  settle();
  EXPECT_GE(model->refreshes(), before + 1);
  // Leaves room for one refresh more than needed, which is still far from one for each of the 2000
  // lines.
  EXPECT_LE(model->refreshes(), before + 2);
  QString newest = model->data(model->index(0), Qt::DisplayRole).toString();
  EXPECT_TRUE(newest.endsWith(QStringLiteral("[NETWORKING] sync line 1999"))) << newest.toStdString();
  EXPECT_TRUE(model->data(model->index(1), Qt::DisplayRole).toString().endsWith(QStringLiteral("sync line 1998")));
  EXPECT_TRUE(model->data(model->index(1023), Qt::DisplayRole).toString().endsWith(QStringLiteral("sync line 976")));
}

TEST_F(PagesTest, HelpAndLicenceAreRenderedMarkdownWithCodeInTheMonoFace) {
  open();
  press(QStringLiteral("Information"));
  showTab(QStringLiteral("Quick Help"));
  auto* help = find<QTextBrowser>(QStringLiteral("Quick Help"));
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->lineWrapMode(), QTextEdit::WidgetWidth);
  std::vector<std::string> headings;
  int numbered = 0;
  for (QTextBlock block = help->document()->begin(); block.isValid(); block = block.next()) {
    if (block.blockFormat().headingLevel() == 1) headings.push_back(block.text().toStdString());
    // Counts list items, not lists: each item of a numbered list is a text block of its own.
    if (block.textList() && block.textList()->format().style() == QTextListFormat::ListDecimal) ++numbered;
  }
  EXPECT_EQ(headings,
            (std::vector<std::string>{"Search Tips and Tricks", "Adding a New Computer", "It Crashed! Now What?"}));
  EXPECT_EQ(numbered, 6);
  const QString helpText = help->toPlainText();
  for (const char* prefix : {"title:", "author:", "publisher:", "year:", "isbn:", "scannable:", "location:"}) {
    EXPECT_TRUE(helpText.contains(QString::fromLatin1(prefix))) << prefix;
  }

  showTab(QStringLiteral("Copyright"));
  auto* licence = find<QTextBrowser>(QStringLiteral("Copyright"));
  ASSERT_NE(licence, nullptr);
  QTextBlock first = licence->document()->begin();
  EXPECT_EQ(first.text(), QStringLiteral("V.A.R.B.O. is distributed under the two-clause BSD licence below."));
  // value(0) gives an empty string when no family is set on the text, so a sentence in the default
  // face passes here.
  EXPECT_NE(first.charFormat().fontFamilies().toStringList().value(0), QStringLiteral("IBM Plex Mono"));
  bool licenceInMono = false;
  for (QTextBlock block = first.next(); block.isValid(); block = block.next()) {
    if (block.text().startsWith(QStringLiteral("Redistribution and use"))) {
      // The face is read from the first fragment of the paragraph. If no paragraph starts with
      // these words the flag stays false and the check after the loop fails.
      licenceInMono = block.begin().fragment().charFormat().fontFamilies().toStringList().value(0) ==
                      QStringLiteral("IBM Plex Mono");
    }
  }
  EXPECT_TRUE(licenceInMono);

  // The built-in licence is the LICENSE file at the root, word for word.
  std::ifstream in(std::string(VARBO_SOURCE_DIR) + "/LICENSE");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), LICENSE_TEXT);
  // Keeps the comparison from passing on two empty texts.
  EXPECT_NE(file.str().find("Redistributions in binary form must reproduce"), std::string::npos);
}

TEST_F(PagesTest, ComputersShowEachPeersLastSyncReadOffTheGuiThread) {
  {
    std::lock_guard lock(peersMutex);
    // One peer for each outcome: an error text, a time with no error, and no time at all for one
    // that has never synced.
    peers = {{"12D3KooWFailed", std::chrono::system_clock::now(), "The other side closed the stream."},
             {"12D3KooWGood", std::chrono::system_clock::now(), ""},
             {"12D3KooWNew", std::nullopt, ""}};
  }
  open();
  press(QStringLiteral("Information"));
  settle();
  // Collects the ids and the status texts in the order of the labels, so the three peers give six
  // entries, each id followed by its status.
  auto texts = [&] {
    std::vector<std::string> out;
    QWidget* box = find<QWidget>(QStringLiteral("Computers and Their Last Sync"));
    if (!box) return out;
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().startsWith(QStringLiteral("12D3")))
        out.push_back(label->text().toStdString());
      if (label->isVisible() && (label->text() == QStringLiteral("In sync") || label->text().startsWith("Failed") ||
                                 label->text() == QStringLiteral("Not synced yet")))
        out.push_back(label->text().toStdString());
    }
    return out;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return texts().size() == 6; }, WAIT_MS)) << testing::PrintToString(texts());
  EXPECT_EQ(texts(), (std::vector<std::string>{"12D3KooWFailed", "Failed: The other side closed the stream.",
                                               "12D3KooWGood", "In sync", "12D3KooWNew", "Not synced yet"}));
  {
    std::lock_guard lock(peersMutex);
    peers.clear();
    // Checked while the lock is held, as the flag is written under it on another thread.
    EXPECT_FALSE(peerReadOnGuiThread);
  }
  // Refreshed with the counts.
  fromRoot(root.hex() + "-2", "Emma", "title");
  // Nothing announces that the peers are gone. The arrival of a book has to be enough to have them
  // read again along with the counts.
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(QStringLiteral("No other computers found yet.")) != nullptr; },
                              WAIT_MS));
}

TEST_F(PagesTest, EveryControlOfBothPagesHasAnAccessibleName) {
  // Being an admin with another user in the list brings out the new user row and a permission box,
  // so their names are checked too.
  fromRoot(me.hex(), "au");
  fromRoot(newKeys().hex(), "u");
  open();
  for (const QString& page : {QStringLiteral("Settings"), QStringLiteral("Information")}) {
    press(page);
    settle();
    QList<QWidget*> controls;
    // findChildren also returns what lies on tabs that are not showing, so no tab has to be opened
    // here.
    for (auto* w : pageTabs()->findChildren<QAbstractButton*>()) controls.append(w);
    for (auto* w : pageTabs()->findChildren<QComboBox*>()) controls.append(w);
    for (auto* w : pageTabs()->findChildren<QLineEdit*>()) controls.append(w);
    // Keeps the loop below from passing because it found next to nothing.
    EXPECT_GE(controls.size(), 8);
    for (QWidget* control : controls) {
      if (control->parentWidget() && control->parentWidget()->inherits("QComboBox")) continue;  // the combo's own
      EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();
    }
    QSet<QString> copyNames;
    int copies = 0;
    for (auto* button : pageTabs()->findChildren<QPushButton*>()) {
      if (button->text() != QStringLiteral("Copy")) continue;
      ++copies;
      copyNames.insert(button->accessibleName());
    }
    // The set drops repeated names, so two buttons that share one make it smaller than the count.
    EXPECT_EQ(copyNames.size(), copies);  // each says what it copies
  }
}

}  // namespace
}  // namespace varbo

namespace varbo {
namespace {

// The information page's import: the file dialog, the summary before anything changes, Cancel
// leaving the catalogue as it was, and Import adding the books on a worker.
TEST_F(PagesTest, ImportShowsTheSummaryFirstAndCancelChangesNothing) {
  fromRoot(me.hex(), "au");
  // Two changes to the same subject make one book. It matches a row of the sample file, which is
  // what the summary counts as a skipped duplicate.
  fromRoot(root.hex() + "-1", "Salt and Cedar", "title");
  fromRoot(root.hex() + "-1", "Jonas Vell, Ada Brun, Pio Sant", "author");
  realEvaluations = true;
  open();
  press(QStringLiteral("Information"));
  const QString goodreads = QStringLiteral(VARBO_SOURCE_DIR "/tests/fixtures/import/goodreads_library_export.csv");
  auto chooseFile = [&] {
    press(QStringLiteral("Import Books"));
    QFileDialog* files = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return (files = find<QFileDialog>(QStringLiteral("Choose a File to Import"))) != nullptr; }, WAIT_MS));
    ASSERT_NE(files, nullptr);
    files->selectFile(goodreads);
    // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the file
    // dialog's own version still runs.
    static_cast<QDialog*>(files)->accept();
  };
  auto summaryText = [&] {
    QLabel* summary = find<QLabel>(QStringLiteral("Import Summary"));
    return summary ? summary->text() : QString();
  };
  // Only the beginning is compared: the list of ignored columns goes on after the last comma.
  const QString expected = QStringLiteral(
      "Read as a Goodreads library export.\nBooks to add: 2\nBooks to edit: 0\nSkipped duplicates: 1\nUnchanged: 0\n"
      "Refused rows: 0\nIgnored columns: Book Id, Author l-f, My Rating,");

  chooseFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return summaryText().startsWith(expected); }, WAIT_MS))
      << summaryText().toStdString();
  press(QStringLiteral("Cancel"));
  settle();
  EXPECT_EQ(find<QLabel>(QStringLiteral("Import Summary")), nullptr);
  EXPECT_EQ(ledger.state()->Books.size(), 1u);
  // Counts only what the window sends through the core, so the changes seeded by fromRoot do not
  // show up here.
  EXPECT_EQ(evaluationThreads.load(), 0);

  chooseFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return summaryText().startsWith(expected); }, WAIT_MS));
  // Adding duplicates anyway plans again.
  auto* duplicates = find<QComboBox>(QStringLiteral("Duplicates"));
  ASSERT_NE(duplicates, nullptr);
  // The skipped duplicate joins the two new books, which makes the 3 waited for next.
  duplicates->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return summaryText().contains(QStringLiteral("Books to add: 3\n")); }, WAIT_MS));
  press(QStringLiteral("Import"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return summaryText().startsWith(QStringLiteral("Imported in ")); }, WAIT_MS))
      << summaryText().toStdString();
  // The time taken stands between the two parts of the text, so the start and the end are checked
  // separately.
  EXPECT_TRUE(summaryText().endsWith(QStringLiteral(": added 3, edited 0, skipped 0 duplicates, left 0 unchanged.")));
  auto* progress = window->mainWindow()->findChild<QProgressBar*>();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->value(), 3);
  EXPECT_EQ(progress->maximum(), 3);
  StatePtr state = ledger.state();
  // The book that was there and the three imported ones.
  EXPECT_EQ(state->Books.size(), 4u);
  size_t salt = 0;
  for (const auto& [id, book] : state->Books) salt += book.Title == "Salt and Cedar";
  // The original and the duplicate added on request: the import made a new book instead of editing
  // the old one.
  EXPECT_EQ(salt, 2u);
  // Signed and evaluated off the GUI thread.
  EXPECT_EQ(evaluationThreads.load(), 1);
  EXPECT_TRUE(logged("[GUI] Imported 3 new and 0 edited books from"));
  press(QStringLiteral("Close"));
  settle();
  EXPECT_EQ(find<QLabel>(QStringLiteral("Import Summary")), nullptr);
}

TEST_F(PagesTest, ImportOfAFileWithRefusedRowsListsThemAndCannotStart) {
  fromRoot(me.hex(), "au");
  realEvaluations = true;
  open();
  press(QStringLiteral("Information"));
  // Goes straight to the summary without the file dialog, which the test before has covered.
  openImportSummary(window->pageEnvForTests(), QStringLiteral(VARBO_SOURCE_DIR "/tests/fixtures/import/refusals.csv"));
  auto* refused = static_cast<QListWidget*>(nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return (refused = find<QListWidget>(QStringLiteral("Refused Rows"))) != nullptr; },
                              WAIT_MS));
  ASSERT_EQ(refused->count(), 3);
  EXPECT_EQ(refused->item(0)->text(), QStringLiteral("Line 3: Title cannot be empty."));
  QPushButton* import = find<QPushButton>(QStringLiteral("Import"));
  ASSERT_NE(import, nullptr);
  // Refused rows block the whole file: the import cannot be started for the remaining ones alone.
  EXPECT_FALSE(import->isEnabled());
  press(QStringLiteral("Cancel"));
  settle();
  EXPECT_EQ(ledger.state()->Books.size(), 0u);
}

TEST_F(PagesTest, ImportOfAWindowsFileIsReadOnceItsEncodingIsChosen) {
  open();
  press(QStringLiteral("Information"));
  openImportSummary(window->pageEnvForTests(),
                    QStringLiteral(VARBO_SOURCE_DIR "/tests/fixtures/import/windows_1252.csv"));
  auto summaryText = [&] {
    QLabel* summary = find<QLabel>(QStringLiteral("Import Summary"));
    return summary ? summary->text() : QString();
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Windows-1252 stores an accented letter as a single byte, which on its own is not valid
        // UTF-8, so the first attempt has to fail.
        return summaryText().startsWith(QStringLiteral("This file cannot be imported: Line 2 is not valid UTF-8"));
      },
      WAIT_MS))
      << summaryText().toStdString();
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("Import"))->isEnabled());
  // Choosing the other encoding reads the same file again in the open summary, and the Import
  // button, disabled until now, becomes usable.
  find<QComboBox>(QStringLiteral("Encoding"))->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return summaryText().contains(QStringLiteral("Books to add: 2\n")); }, WAIT_MS))
      << summaryText().toStdString();
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("Import"))->isEnabled());
  press(QStringLiteral("Cancel"));
}

TEST_F(PagesTest, ExportWritesEveryBookOffTheGuiThread) {
  fromRoot(root.hex() + "-1", "Dune, \"the\" first", "title");
  open();
  press(QStringLiteral("Information"));
  std::string path = file("out.csv");
  exportBooks(window->pageEnvForTests(), QString::fromStdString(path));
  QMessageBox* box = nullptr;
  // The box reports the finished export, so the file is read only after it has appeared.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = dialog()) != nullptr; }, WAIT_MS));
  EXPECT_EQ(box->text(), QStringLiteral("Exported 1 book to %1.").arg(QString::fromStdString(path)));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The title holds a comma and quotes, so the field is put in quotes and each quote inside is
  // doubled. The six commas after it stand for the six empty columns from Author to Location.
  EXPECT_EQ(text.str(), "Id,Title,Author,Publisher,Year,Isbn,Scannable,Location\r\n" + root.hex() +
                            "-1,\"Dune, \"\"the\"\" first\",,,,,,\r\n");
  box->close();
  // Without this the wait below could find the first export's box and compare the wrong path.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A selection exports only the chosen books still in the catalogue.
  fromRoot(root.hex() + "-2", "Emma", "title");
  std::string chosen = file("chosen.csv");
  // The id "gone" is in no book: it is left out without an error, and the message counts 1 book,
  // not 2.
  exportBooks(window->pageEnvForTests(), QString::fromStdString(chosen),
              std::vector<std::string>{root.hex() + "-2", "gone"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = dialog()) != nullptr; }, WAIT_MS));
  EXPECT_EQ(box->text(), QStringLiteral("Exported 1 book to %1.").arg(QString::fromStdString(chosen)));
  std::ifstream chosenIn(chosen);
  std::stringstream chosenText;
  chosenText << chosenIn.rdbuf();
  EXPECT_EQ(chosenText.str(), "Id,Title,Author,Publisher,Year,Isbn,Scannable,Location\r\n" + root.hex() + "-2,Emma,,,,,,\r\n");
}

}  // namespace
}  // namespace varbo
