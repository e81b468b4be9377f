#include "gui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include "gui/pages/copyable.h"
#include "gui/pages/info_page.h"
#include "gui/pages/settings_page.h"
#include "util/hex.h"

namespace varbo {
namespace {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
constexpr int BOOTSTRAP_WIDTH = 400;
constexpr int BOOTSTRAP_HEIGHT = 220;
constexpr int KEY_BYTES = 32;

QPushButton* makeButton(const QString& text) {
  auto* button = new QPushButton(text);
  button->setAccessibleName(text);
  return button;
}

QLabel* makeLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setAccessibleName(text);
  return label;
}

}  // namespace

MainWindow::MainWindow(GuiCore core, Settings& settings, Logger& guiLogger, UpdateFn update)
    : core_(std::move(core)), settings_(settings), log_(guiLogger), update_(std::move(update)) {}

MainWindow::~MainWindow() {
  gui_.close();
  handOvers_.drain();
  background_.drain();
  pane_.reset();
}

void MainWindow::initGUI(bool needsBootstrapping) {
  log_.log("Initialized");
  window_ = std::make_unique<QMainWindow>();
  window_->setWindowTitle(QStringLiteral("V.A.R.B.O."));
  window_->setAccessibleName(QStringLiteral("V.A.R.B.O."));
  window_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);

  pane_ = std::make_unique<PrimaryPane>(gui_);
  setPrimaryNothingOpen();
  buildSplit();

  if (needsBootstrapping) {
    showBootstrap();
  } else {
    window_->setCentralWidget(splitAside_.release());
    if (core_.readTransactions) {
      background_.submit([this] {
        if (auto status = core_.readTransactions(); !status && core_.fatalStop) core_.fatalStop(status.error());
      });
    }
  }
  window_->show();
}

void MainWindow::buildSplit() {
  searchField_ = new QLineEdit;
  searchField_->setPlaceholderText(QStringLiteral("Search Books"));
  searchField_->setAccessibleName(QStringLiteral("Search Books"));
  searchField_->setClearButtonEnabled(false);
  QObject::connect(searchField_, &QLineEdit::textChanged, [this](const QString& text) { handOverSearch(text); });
  QObject::connect(searchField_, &QLineEdit::returnPressed, [this] { handOverSearch(searchField_->text()); });

  model_ = new BookListModel(core_, log_);
  bookList_ = new QListView;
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
  model_->refresh();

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
  window_->resize(BOOTSTRAP_WIDTH, BOOTSTRAP_HEIGHT);

  auto* screen = new QWidget;
  screen->setAccessibleName(QStringLiteral("Bootstrap"));
  auto* box = new QVBoxLayout(screen);
  box->addWidget(makeLabel(QStringLiteral("V.A.R.B.O. has not been configured. So")));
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
  rootKeyEntry_ = new QLineEdit;
  rootKeyEntry_->setPlaceholderText(QStringLiteral("Root Key"));
  rootKeyEntry_->setAccessibleName(QStringLiteral("Root Key"));
  box->addWidget(rootKeyEntry_);
  auto* connectButton = makeButton(QStringLiteral("Connect to an Existing V.A.R.B.O."));
  box->addWidget(connectButton);
  box->addStretch();

  QObject::connect(startButton, &QPushButton::clicked, [this] { startNewCollection(); });
  QObject::connect(connectButton, &QPushButton::clicked, [this] { connectToCollection(); });
  window_->setCentralWidget(screen);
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
    if (core_.fatalStop) core_.fatalStop(Error("Failed to generate key on startup!"));
    return;
  }
  // ...and signs, while it is still this computer's key, the change that makes the new key an admin.
  if (auto status = core_.makeAdminUser(toHex(pair->first)); !status) {
    showError(QString::fromStdString(status.error().text()));
    return;
  }
  // The old private key goes nowhere: from now on the root key only anchors the collection.
  settings_.setKeys(Keys{pair->first, pair->second, before.publicKey});
  finishBootstrap();
}

void MainWindow::connectToCollection() {
  std::string text = rootKeyEntry_->text().toStdString();
  Result<std::vector<uint8_t>> decoded =
      core_.decodeEncodedBinary ? core_.decodeEncodedBinary(text, KEY_BYTES) : fail("Decode failed.");
  if (decoded && decoded->size() != KEY_BYTES) decoded = fail("Decode produces the wrong length.");
  if (!decoded) {
    showError(QStringLiteral("Invalid root key: %1").arg(QString::fromStdString(decoded.error().text())));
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
  if (pane_) pane_->notify(change);
}

void MainWindow::refreshBookList() {
  gui_.post([this] {
    if (!bookList_) return;
    model_->refresh();
    bookList_->clearSelection();
  });
}

QLabel* MainWindow::makePageLabel(const QString& text) const {
  QLabel* label = makeLabel(text);
  // A one-label page reads from the top left, like every other page.
  label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  label->setMargin(static_cast<int>(theme_.Size("padding")) * 2);
  return label;
}

void MainWindow::setPrimaryNothingOpen() {
  pane_->setPage([this] { return Page{makePageLabel(QStringLiteral("Nothing open yet.")), [](SubsystemChange) {}}; });
  gui_.run([this] { log_.log("Loaded nothing open page"); });
}

void MainWindow::setPrimaryNotFound() {
  pane_->setPage([this] { return Page{makePageLabel(QStringLiteral("Not found.")), [](SubsystemChange) {}}; });
  gui_.run([this] { log_.log("Loaded not found page"); });
}

void MainWindow::setPlaceholderPage(const QString& title, const QString& detail) {
  pane_->setPage([this, title, detail] {
    auto* page = new QWidget;
    page->setAccessibleName(title);
    auto* box = new QVBoxLayout(page);
    QLabel* heading = makeLabel(title);
    QFont font = heading->font();
    font.setPixelSize(static_cast<int>(theme_.Size("headingText")));
    heading->setFont(font);
    box->addWidget(heading);
    QLabel* body = makeLabel(detail);
    body->setWordWrap(true);
    box->addWidget(body);
    box->addStretch();
    return Page{page, [](SubsystemChange) {}};
  });
}

void MainWindow::setPrimaryDisplayBook(const std::string& bookId) {
  setPlaceholderPage(QStringLiteral("Book"), QString::fromStdString(bookId));
}

void MainWindow::setPrimaryEditBook(const std::string& bookId) {
  setPlaceholderPage(bookId == NEW_BOOK_ID ? QStringLiteral("Add Book") : QStringLiteral("Edit Book"),
                     QStringLiteral("Editing books is not available yet."));
}

void MainWindow::setPrimarySettings() {
  pane_->setPage([this] {
    return buildSettingsPage(PageEnv{core_, settings_, log_, update_, gui_, theme_, window_.get(),
                                     [this](std::function<void()> work) { background_.submit(std::move(work)); }});
  });
  gui_.run([this] { log_.log("Loaded settings page"); });
}

void MainWindow::setPrimaryInfo() {
  pane_->setPage([this] {
    return buildInfoPage(PageEnv{core_, settings_, log_, update_, gui_, theme_, window_.get(),
                                 [this](std::function<void()> work) { background_.submit(std::move(work)); }});
  });
  gui_.run([this] { log_.log("Loaded info page"); });
}

QWidget* MainWindow::makeCopyable(QLabel* body) { return varbo::makeCopyable(body); }

void MainWindow::waitForWorkers() {
  handOvers_.waitIdle();
  if (pane_) pane_->waitForHooks();
}

}  // namespace varbo
