#include "gui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/pages/book_edit_page.h"
#include "gui/pages/book_view_page.h"
#include "gui/pages/controls.h"
#include "gui/pages/copyable.h"
#include "gui/pages/history_page.h"
#include "gui/pages/info_page.h"
#include "gui/pages/settings_page.h"
#include "gui/pages/simple_pages.h"
#include "gui/window_state.h"
#include "settings/key_text.h"
#include "util/hex.h"

namespace varbo {
namespace {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
constexpr int BOOTSTRAP_WIDTH = 400;
constexpr int BOOTSTRAP_HEIGHT = 220;
constexpr int KEY_BYTES = 32;

}  // namespace

MainWindow::MainWindow(GuiCore core, Settings& settings, Logger& guiLogger, UpdateFn update)
    : core_(std::move(core)), settings_(settings), log_(guiLogger), update_(std::move(update)) {}

MainWindow::~MainWindow() {
  saveWindowState();
  statusLine_.reset();
  gui_.close();
  handOvers_.drain();
  background_.drain();
  pageWork_.drain();
  // Hooks call back into the pane (a view page rebuilding itself): they end before the pane goes.
  if (pane_) pane_->stopHooks();
  pane_.reset();
}

void MainWindow::initGUI(bool needsBootstrapping) {
  log_.log("Initialized");
  window_ = std::make_unique<QMainWindow>();
  window_->setWindowTitle(QStringLiteral("V.A.R.B.O."));
  window_->setAccessibleName(QStringLiteral("V.A.R.B.O."));
  window_->setWindowIcon(programIcon());
  window_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  auto* find = new QShortcut(QKeySequence::Find, window_.get());
  QObject::connect(find, &QShortcut::activated, window_.get(), [this] {
    if (!split_->isVisible()) return;
    searchField_->setFocus(Qt::ShortcutFocusReason);
    searchField_->selectAll();
  });

  pane_ = std::make_unique<PrimaryPane>(gui_);
  setPrimaryNothingOpen();
  buildSplit();
  statusLine_ = std::make_unique<SyncStatusLine>(window_.get(), core_.syncOverview, gui_);
  // Before the bootstrap ends there is no collection to sync.
  window_->statusBar()->setVisible(!needsBootstrapping);

  if (needsBootstrapping) {
    showBootstrap();
  } else {
    window_->setCentralWidget(splitAside_.release());
    restoreWindowState();
    if (core_.readTransactions) {
      loading_ = true;
      updateEmptyText();
      background_.submit([this] {
        if (auto status = core_.readTransactions(); !status) {
          // The list keeps saying it is loading until the window closes.
          fatalStop(status.error());
          return;
        }
        gui_.post([this] {
          loading_ = false;
          updateEmptyText();
        });
      });
    }
  }
  window_->show();
}

void MainWindow::buildSplit() {
  searchField_ = new SearchField;
  searchField_->setPlaceholderText(QStringLiteral("Search Books"));
  searchField_->setAccessibleName(QStringLiteral("Search Books"));
  searchField_->setClearButtonEnabled(false);
  QObject::connect(searchField_, &QLineEdit::textChanged, [this](const QString& text) { handOverSearch(text); });
  QObject::connect(searchField_, &QLineEdit::returnPressed, [this] { handOverSearch(searchField_->text()); });

  model_ = new BookListModel(core_, log_);
  bookList_ = new BookListView;
  model_->setParent(bookList_);
  bookList_->setModel(model_);
  bookList_->setAccessibleName(QStringLiteral("Books"));
  bookList_->setSelectionMode(QAbstractItemView::SingleSelection);
  bookList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  bookList_->setUniformItemSizes(true);
  QObject::connect(bookList_->selectionModel(), &QItemSelectionModel::selectionChanged,
                   [this](const QItemSelection& selected, const QItemSelection&) {
                     if (!selected.indexes().isEmpty()) openRow(selected.indexes().first().row());
                   });
  bookList_->onOpen = [this](int row) { openRow(row); };
  searchField_->onDown = [this] { bookList_->enterFromAbove(); };
  model_->refresh();
  updateEmptyText();

  auto* addButton = makeButton(QStringLiteral("Add Book"));
  auto* settingsButton = makeButton(QStringLiteral("Settings"));
  auto* infoButton = makeButton(QStringLiteral("Information"));
  QObject::connect(addButton, &QPushButton::clicked, [this] { setPrimaryEditBook(NEW_BOOK_ID); });
  QObject::connect(settingsButton, &QPushButton::clicked, [this] { setPrimarySettings(); });
  QObject::connect(infoButton, &QPushButton::clicked, [this] { setPrimaryInfo(); });
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(addButton);
  buttonRow->addWidget(settingsButton);
  buttonRow->addWidget(infoButton);

  auto* leftPane = new QWidget;
  leftPane->setAccessibleName(QStringLiteral("Book List Pane"));
  auto* left = new QVBoxLayout(leftPane);
  left->addWidget(searchField_);
  left->addWidget(bookList_, 1);
  left->addLayout(buttonRow);

  auto* scroll = new QScrollArea;
  scroll->setAccessibleName(QStringLiteral("Primary Pane Scroll"));
  scroll->setWidgetResizable(true);
  scroll->setWidget(pane_->container());

  splitAside_ = std::make_unique<QSplitter>(Qt::Horizontal);
  split_ = splitAside_.get();
  split_->setAccessibleName(QStringLiteral("Split"));
  split_->addWidget(leftPane);
  split_->addWidget(scroll);
  // Offset 0: the divider starts as far left as the left pane's smallest width allows.
  split_->setChildrenCollapsible(false);
  split_->setStretchFactor(1, 1);
  split_->setSizes({0, WINDOW_WIDTH});
}

void MainWindow::showBootstrap() {
  log_.log("Bootstrapping");

  auto* screen = new QWidget;
  screen->setAccessibleName(QStringLiteral("Bootstrap"));
  auto* box = new QVBoxLayout(screen);
  QLabel* sentence = makeLabel(QStringLiteral("V.A.R.B.O. has not been configured. So"));
  // On a screen too narrow for it, the sentence goes on at its next word, never cut.
  sentence->setWordWrap(true);
  box->addWidget(sentence);
  box->addStretch();
  auto* startButton = makeButton(QStringLiteral("Start a New V.A.R.B.O."));
  box->addWidget(startButton);
  box->addStretch();
  auto* orRow = new QHBoxLayout;
  orRow->addStretch();
  orRow->addWidget(makeLabel(QStringLiteral("- or -")));
  orRow->addStretch();
  box->addLayout(orRow);
  box->addStretch();
  rootKeyEntry_ = makeEntry(QStringLiteral("Root Key"));
  rootKeyEntry_->setPlaceholderText(QStringLiteral("Root Key"));
  box->addWidget(rootKeyEntry_);
  auto* connectButton = makeButton(QStringLiteral("Connect to an Existing V.A.R.B.O."));
  box->addWidget(connectButton);
  box->addStretch();

  QObject::connect(startButton, &QPushButton::clicked, [this] { startNewCollection(); });
  QObject::connect(connectButton, &QPushButton::clicked, [this] { connectToCollection(); });
  QObject::connect(rootKeyEntry_, &QLineEdit::returnPressed, [this] { connectToCollection(); });
  window_->setCentralWidget(screen);
  window_->resize(bootstrapSize(*screen, *sentence));
}

QSize MainWindow::bootstrapSize(const QWidget& screen, const QLabel& sentence) const {
  // Sized to what it says: the sentence on one line and every button whole, and at least the
  // classic 400 x 220; but never wider than the screen, where the sentence then wraps.
  QLayout* layout = screen.layout();
  QMargins margins = layout->contentsMargins();
  int sentenceWidth = sentence.fontMetrics().horizontalAdvance(sentence.text()) + 2 * sentence.margin() +
                      2 * sentence.frameWidth() + 1;
  int width = std::max({BOOTSTRAP_WIDTH, sentenceWidth + margins.left() + margins.right(),
                        layout->sizeHint().width(), layout->minimumSize().width()});
  if (const QScreen* shown = window_->screen()) width = std::min(width, shown->availableGeometry().width());
  int height = std::max(BOOTSTRAP_HEIGHT, layout->totalHeightForWidth(width));
  // Whatever else the window shows around its content (a menu bar, say) comes on top.
  int around = 0;
  if (QWidget* menu = window_->menuWidget(); menu != nullptr && !menu->isHidden()) around += menu->sizeHint().height();
  if (auto* status = window_->findChild<QStatusBar*>(); status != nullptr && !status->isHidden()) {
    around += status->sizeHint().height();
  }
  return QSize(width, height + around);
}

void MainWindow::startNewCollection() {
  Keys before = settings_.keys();
  if (!before.publicKey || !before.privateKey) {
    showError(QStringLiteral("This computer has no key pair."));
    return;
  }
  if (!core_.makeAdminUser) {
    showError(QStringLiteral("The ledger is not available."));
    return;
  }
  // The computer's first key becomes the collection's root key...
  settings_.setRootKey(*before.publicKey);
  auto pair = core_.generateKeyPair ? core_.generateKeyPair() : fail("No key generator.");
  if (!pair) {
    settings_.setKeys(before);
    fatalStop(Error("Failed to generate key on startup!"));
    return;
  }
  // ...and signs, while it is still this computer's key, the change that makes the new key an admin.
  if (auto status = core_.makeAdminUser(toHex(pair->first)); !status) {
    // Back to no root key, so the bootstrap screen means what it says and either button works again.
    settings_.setKeys(before);
    showError(QString::fromStdString(status.error().text()));
    return;
  }
  // The old private key goes nowhere: from now on the root key only anchors the collection.
  settings_.setKeys(Keys{pair->first, pair->second, before.publicKey});
  finishBootstrap();
}

void MainWindow::connectToCollection() {
  // A key copied from another screen often brings spaces or a line break along.
  std::string text = rootKeyEntry_->text().trimmed().toStdString();
  Result<std::vector<uint8_t>> decoded =
      core_.decodeEncodedBinary ? core_.decodeEncodedBinary(text, KEY_BYTES) : fail("Decode failed.");
  if (decoded && decoded->size() != KEY_BYTES) decoded = fail("Decode produces the wrong length.");
  if (!decoded) {
    // The decoder's words are for the log; the person is told what a root key looks like.
    log_.log("Invalid root key:", decoded.error());
    showError(QString::fromStdString(plainKeyRefusal("root key", KEY_BYTES)));
    return;
  }
  PublicKey rootKey;
  std::copy(decoded->begin(), decoded->end(), rootKey.begin());
  settings_.setRootKey(rootKey);
  finishBootstrap();
}

void MainWindow::finishBootstrap() {
  log_.log("Finished bootstrap");
  rootKeyEntry_ = nullptr;
  std::unique_ptr<QWidget> bootstrap(window_->takeCentralWidget());
  window_->setCentralWidget(splitAside_.release());
  split_->show();
  bootstrap.release()->deleteLater();
  window_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  window_->statusBar()->show();
  restoreWindowState();
  if (update_) update_(SCBootstrapped | SCTransactions | SCSettings);
}

void MainWindow::showError(const QString& message) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), message, QMessageBox::Ok, window_.get());
  box->setAccessibleName(QStringLiteral("Error"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void MainWindow::handOverSearch(const QString& text) {
  {
    LockGuard lock(pendingQueryLock_);
    pendingQuery_ = text.toStdString();
    ++pendingGeneration_;
  }
  if (!core_.requestSearchQuery) return;
  handOvers_.submit([this] {
    LockGuard order(handOverLock_);
    std::string query;
    uint64_t generation;
    {
      LockGuard lock(pendingQueryLock_);
      query = pendingQuery_;
      generation = pendingGeneration_;
    }
    // A later hand-over already sent this text (or a newer one).
    if (generation == sentGeneration_) return;
    sentGeneration_ = generation;
    core_.requestSearchQuery(query);
  });
}

void MainWindow::updateEmptyText() {
  bookList_->setEmptyText(loading_ ? QStringLiteral("Loading the catalogue…") : QStringLiteral("No books found."));
}

void MainWindow::openRow(int row) {
  std::optional<std::string> bookId;
  if (core_.lookupSearchResult) bookId = core_.lookupSearchResult(row);
  if (!bookId) {
    log_.log("Book list refresh lagging behind search!");
    setPrimaryNotFound();
    return;
  }
  setPrimaryDisplayBook(*bookId);
}

void MainWindow::updateGUI(SubsystemChange change) {
  if (change.Is(SCSearch)) refreshBookList();
  // A log line is no news of syncing, and comes with every line.
  if (statusLine_ && change.bits != SCLog.bits) statusLine_->refresh();
  if (pane_) pane_->notify(change);
}

void MainWindow::refreshBookList() {
  // A burst of searches (a sync evaluates often, each letter typed searches) makes one refresh, from
  // the results published when it runs.
  if (refreshQueued_.exchange(true)) return;
  gui_.post([this] {
    refreshQueued_ = false;
    if (!bookList_) return;
    model_->refresh();
    bookList_->clearSelection();
    updateEmptyText();
  });
}

void MainWindow::setPrimaryNothingOpen() {
  pane_->setPage([this] { return buildNothingOpenPage(theme_, log_); });
}

void MainWindow::setPrimaryNotFound() {
  pane_->setPage([this] { return buildNotFoundPage(theme_, log_); });
}

PageContext MainWindow::pageContext() {
  PageContext context{&core_, &log_, &theme_, {}};
  PageActions& actions = context.actions;
  actions.openNothing = [this] { setPrimaryNothingOpen(); };
  actions.openBook = [this](const std::string& bookId) { setPrimaryDisplayBook(bookId); };
  actions.editBook = [this](const std::string& bookId) { setPrimaryEditBook(bookId); };
  actions.openHistory = [this](const std::string& bookId) {
    pane_->setPage([this, bookId] { return HistoryPage::build(pageContext(), bookId); });
  };
  actions.openDeletedBooks = [this] { pane_->setPage([this] { return DeletedBooksPage::build(pageContext()); }); };
  context.settings = &settings_;
  actions.showError = [this](const QString& message) { showError(message); };
  actions.currentPage = [this] { return pane_->currentPage(); };
  actions.runInBackground = [this](std::function<void()> work) { pageWork_.submit(std::move(work)); };
  actions.postToGui = [this](std::function<void()> task) { gui_.post(std::move(task)); };
  return context;
}

void MainWindow::setPrimaryDisplayBook(const std::string& bookId) {
  pane_->setPage([this, bookId] { return BookViewPage::build(pageContext(), bookId); });
}

void MainWindow::setPrimaryEditBook(const std::string& bookId) {
  pane_->setPage([this, bookId] { return BookEditPage::build(pageContext(), bookId); });
}

void MainWindow::setPrimarySettings() {
  pane_->setPage([this] {
    Page page = buildSettingsPage(pageEnv());
    page.shown = [this] { log_.log("Loaded settings page"); };
    return page;
  });
}

void MainWindow::setPrimaryInfo() {
  pane_->setPage([this] {
    Page page = buildInfoPage(pageEnv());
    page.shown = [this] { log_.log("Loaded info page"); };
    return page;
  });
}

PageEnv MainWindow::pageEnv() {
  return PageEnv{core_, settings_, log_, update_, gui_, theme_, window_.get(),
                 [this](std::function<void()> work) { pageWork_.submit(std::move(work)); },
                 [this] { pane_->setPage([this] { return DeletedBooksPage::build(pageContext()); }); }};
}

QIcon MainWindow::programIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/icons/varbo-%1.png").arg(size));
  return icon;
}

void MainWindow::restoreWindowState() {
  std::optional<WindowState> saved = readWindowState(windowStateFile(settings_));
  if (!saved) return;
  // Qt checks the geometry against the screens there are now and keeps the window on one of them.
  if (!saved->geometry.isEmpty()) window_->restoreGeometry(saved->geometry);
  if (!saved->split.isEmpty()) split_->restoreState(saved->split);
}

void MainWindow::fatalStop(const Error& error) {
  stopped_ = true;
  if (core_.fatalStop) core_.fatalStop(error);
}

void MainWindow::saveWindowState() {
  // Only the catalogue's layout is worth keeping, not the small first-start screen's. A fatal stop
  // writes nothing.
  if (!window_ || !split_ || splitAside_ || stopped_) return;
  WindowState state{window_->saveGeometry(), split_->saveState()};
  if (auto status = writeWindowState(windowStateFile(settings_), state); !status) {
    log_.log("Failed to write the window's layout:", status.error());
  }
}

QWidget* MainWindow::makeCopyable(QLabel* body) { return varbo::makeCopyable(body); }

void MainWindow::waitForWorkers() {
  handOvers_.waitIdle();
  if (pane_) pane_->waitForHooks();
  pageWork_.waitIdle();
}

}  // namespace varbo
