#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBrowser>
#include <unordered_set>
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
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/pages/book_edit_page.h"
#include "gui/pages/book_view_page.h"
#include "gui/pages/controls.h"
#include "gui/pages/copyable.h"
#include "gui/pages/help_text.h"
#include "gui/pages/history_page.h"
#include "gui/pages/import_export.h"
#include "gui/pages/info_page.h"
#include "gui/pages/settings_page.h"
#include "gui/pages/simple_pages.h"
#include "gui/welcome_panel.h"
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
// The book list's share of a wide window at first: enough for four columns, and the pages keep the
// larger part.
constexpr int LIST_PERCENT = 45;

// Whether the search will list a selection of the catalogue: a query of spaces only lists every book.
bool isFiltered(const QString& query) {
  return std::any_of(query.begin(), query.end(), [](QChar c) { return c != QLatin1Char(' '); });
}

}  // namespace

MainWindow::MainWindow(GuiCore core, Settings& settings, Logger& guiLogger, UpdateFn update)
    : core_(std::move(core)), settings_(settings), log_(guiLogger), update_(std::move(update)) {}

MainWindow::~MainWindow() {
  saveWindowState();
  statusLine_.reset();
  gui_.close();
  listWork_.drain();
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
  resizeToDefault();
  auto* find = new QShortcut(QKeySequence::Find, window_.get());
  QObject::connect(find, &QShortcut::activated, window_.get(), [this] {
    if (!split_->isVisible()) return;
    searchField_->setFocus(Qt::ShortcutFocusReason);
    searchField_->selectAll();
  });

  pane_ = std::make_unique<PrimaryPane>(gui_);
  sorter_ = std::make_unique<BookSorter>();
  setPrimaryNothingOpen();
  buildSplit();
  buildMenus();
  // Before the bootstrap ends there is no catalogue to act on.
  window_->menuBar()->setVisible(!needsBootstrapping);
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
          updateWelcome();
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

  model_ = new BookListModel;
  bookList_ = new BookListView;
  model_->setParent(bookList_);
  bookList_->setModel(model_);
  bookList_->setAccessibleName(QStringLiteral("Books"));
  bookList_->useDefaultColumns();
  // The table and its header in the theme's colours (the theme's own rules know only plain lists).
  bookList_->setStyleSheet(
      QStringLiteral("QTableView { background: transparent; border: none; }\n"
                     "QTableView::item { padding: 0 %1px; }\n"
                     "QTableView::item:hover { background: %2; }\n"
                     "QTableView::item:selected { background: %3; color: %4; }\n"
                     "QHeaderView { background: transparent; border: none; }\n"
                     "QHeaderView::section { background: transparent; color: %4; border: none;"
                     " border-bottom: 1px solid %5; padding: %1px %6px; font-weight: bold; }\n"
                     "QHeaderView::section:hover { background: %2; }\n")
          .arg(static_cast<int>(theme_.Size("padding")))
          .arg(theme_.Color("hover", ThemeVariant::Light).name(QColor::HexArgb))
          .arg(theme_.Color("selection", ThemeVariant::Light).name(QColor::HexArgb))
          .arg(theme_.Color("foreground", ThemeVariant::Light).name(QColor::HexArgb))
          .arg(theme_.Color("scrollBar", ThemeVariant::Light).name(QColor::HexArgb))
          .arg(static_cast<int>(theme_.Size("padding")) * 2));
  // The corner button would select every book; the list has no row header, so it is never shown.
  for (auto* corner : bookList_->findChildren<QAbstractButton*>()) corner->setAccessibleName(QStringLiteral("Select All Books"));
  bookList_->showSort(sort_, false);
  // Opening a book follows the current row: a click or the arrow keys open it, a Ctrl or Shift click
  // that only widens the selection opens the row clicked, and putting the selection back after new
  // rows opens nothing.
  QObject::connect(bookList_->selectionModel(), &QItemSelectionModel::selectionChanged,
                   [this](const QItemSelection& selected, const QItemSelection&) {
                     updateActions();
                     if (restoringSelection_) return;
                     QModelIndex current = bookList_->currentIndex();
                     if (current.isValid() && selected.contains(current)) {
                       openRow(current.row());
                       return;
                     }
                     // A row selected without moving the current one (a screen reader's selection):
                     // when it is the only one, it becomes the current book and opens.
                     QModelIndexList rows = bookList_->selectionModel()->selectedRows();
                     if (rows.size() != 1 || rows.first() == current.siblingAtColumn(0)) return;
                     restoringSelection_ = true;
                     bookList_->selectionModel()->setCurrentIndex(rows.first(), QItemSelectionModel::NoUpdate);
                     restoringSelection_ = false;
                     openRow(rows.first().row());
                   });
  QObject::connect(bookList_->selectionModel(), &QItemSelectionModel::currentRowChanged,
                   [this](const QModelIndex& current, const QModelIndex&) {
                     updateActions();
                     if (restoringSelection_ || !current.isValid()) return;
                     if (bookList_->selectionModel()->isSelected(current)) openRow(current.row());
                   });
  bookList_->onOpen = [this](int row) { openRow(row); };
  bookList_->onSortChosen = [this](BookSort sort) { setSort(sort); };
  searchField_->onDown = [this] { bookList_->enterFromAbove(); };
  updateEmptyText();

  countLabel_ = makeLabel(QString());
  countLabel_->setAccessibleDescription(QStringLiteral("Books Shown"));
  countLabel_->setForegroundRole(QPalette::PlaceholderText);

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
  left->addWidget(countLabel_);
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
  split_->setChildrenCollapsible(false);
  // A larger window widens both sides in the same proportion.
  split_->setStretchFactor(0, LIST_PERCENT);
  split_->setStretchFactor(1, 100 - LIST_PERCENT);
  split_->setSizes({WINDOW_WIDTH * LIST_PERCENT / 100, WINDOW_WIDTH * (100 - LIST_PERCENT) / 100});
  refreshBookList();
}

void MainWindow::buildMenus() {
  QMenuBar* bar = window_->menuBar();
  bar->setAccessibleName(QStringLiteral("Menu Bar"));
  // The button that opens the menus a narrow window has no room for.
  for (auto* more : bar->findChildren<QAbstractButton*>()) more->setAccessibleName(QStringLiteral("More Menus"));
  auto add = [](QMenu* menu, const QString& text, auto slot, const QKeySequence& keys = {}) {
    QAction* action = menu->addAction(text);
    action->setShortcut(keys);
    QObject::connect(action, &QAction::triggered, menu, slot);
    return action;
  };

  QMenu* file = bar->addMenu(QStringLiteral("&File"));
  file->setAccessibleName(QStringLiteral("File"));
  add(file, QStringLiteral("&Import…"), [this] { chooseImportFile(pageEnv()); });
  add(file, QStringLiteral("&Export…"), [this] { chooseExportFile(pageEnv()); });
  exportSelectionAction_ = add(file, QStringLiteral("Export &Selection…"), [this] {
    std::vector<std::string> ids = selectedBookIds();
    if (!ids.empty()) chooseExportFile(pageEnv(), std::move(ids));
  });
  file->addSeparator();
  // Some platforms (the offscreen one) name no key for Quit; Ctrl+Q is every Linux desktop's.
  QKeySequence quitKeys(QKeySequence::Quit);
  if (quitKeys.isEmpty()) quitKeys = QKeySequence(Qt::CTRL | Qt::Key_Q);
  QAction* quit = add(file, QStringLiteral("&Quit"), [this] { window_->close(); }, quitKeys);
  quit->setMenuRole(QAction::QuitRole);

  QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
  edit->setAccessibleName(QStringLiteral("Edit"));
  add(edit, QStringLiteral("&Add Book"), [this] { setPrimaryEditBook(NEW_BOOK_ID); }, QKeySequence::New);
  editAction_ = add(edit, QStringLiteral("&Edit Book"), [this] {
    std::string id = currentBookId();
    if (!id.empty()) setPrimaryEditBook(id);
  }, QKeySequence(Qt::CTRL | Qt::Key_E));
  deleteAction_ = add(edit, QStringLiteral("&Delete Book"), [this] { deleteSelectedBooks(); }, QKeySequence::Delete);
  // Delete is the text fields' and other lists' own key: it deletes books only from the book list
  // (and from the menu).
  deleteAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  bookList_->addAction(deleteAction_);

  QMenu* view = bar->addMenu(QStringLiteral("&View"));
  view->setAccessibleName(QStringLiteral("View"));
  QMenu* columns = view->addMenu(QStringLiteral("&Columns"));
  columns->setAccessibleName(QStringLiteral("Columns"));
  for (int column = 0; column < COLUMN_COUNT; ++column) columns->addAction(bookList_->columnAction(column));
  // The header's clicks for the keyboard and screen readers.
  QMenu* sortBy = view->addMenu(QStringLiteral("&Sort By"));
  sortBy->setAccessibleName(QStringLiteral("Sort By"));
  sortBy->addAction(bookList_->bestMatchAction());
  sortBy->addSeparator();
  for (int column = 0; column < COLUMN_COUNT; ++column) {
    QAction* by = sortBy->addAction(QStringLiteral("Sort by %1").arg(columnName(column)));
    by->setCheckable(true);
    QObject::connect(by, &QAction::triggered, by, [this, column] { setSort(BookSort{column, false}); });
    QObject::connect(sortBy, &QMenu::aboutToShow, by, [this, by, column] {
      by->setChecked(effectiveSort(sort_, filtered_).column == column);
    });
  }
  view->addSeparator();
  add(view, QStringLiteral("&Deleted Books"),
      [this] { pane_->setPage([this] { return DeletedBooksPage::build(pageContext()); }); });
  historyAction_ = add(view, QStringLiteral("&History"), [this] {
    std::string id = currentBookId();
    if (!id.empty()) pane_->setPage([this, id] { return HistoryPage::build(pageContext(), id); });
  });
  QObject::connect(view, &QMenu::aboutToShow, view, [this] { bookList_->headerMenu(); });

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  help->setAccessibleName(QStringLiteral("Help"));
  add(help, QStringLiteral("&Quick Help"), [this] { showQuickHelp(); }, QKeySequence::HelpContents);
  QAction* about = add(help, QStringLiteral("&About V.A.R.B.O."), [this] { showAbout(); });
  about->setMenuRole(QAction::AboutRole);
  updateActions();
}

QAction* MainWindow::menuAction(const QString& text) const {
  std::vector<QMenu*> menus;
  for (QAction* top : window_->menuBar()->actions()) {
    if (top->menu()) menus.push_back(top->menu());
  }
  for (size_t i = 0; i < menus.size(); ++i) {
    for (QAction* action : menus[i]->actions()) {
      if (action->menu()) menus.push_back(action->menu());
      if (action->text().remove(QLatin1Char('&')) == text) return action;
    }
  }
  return nullptr;
}

void MainWindow::updateActions() {
  if (!editAction_) return;
  bool current = !currentBookId().empty();
  bool selected = bookList_->selectionModel()->hasSelection();
  editAction_->setEnabled(current);
  historyAction_->setEnabled(current);
  deleteAction_->setEnabled(selected);
  deleteAction_->setText(bookList_->selectionModel()->selectedRows().size() > 1 ? QStringLiteral("&Delete Books")
                                                                                : QStringLiteral("&Delete Book"));
  exportSelectionAction_->setEnabled(selected);
}

void MainWindow::deleteSelectedBooks() {
  std::vector<std::string> ids = selectedBookIds();
  if (ids.empty()) return;
  auto remove = [this, ids] {
    pageWork_.submit([this, ids] {
      std::vector<Transaction> batch;
      std::optional<std::string> error;
      for (const std::string& id : ids) {
        std::optional<Book> book = core_.lookupBook ? core_.lookupBook(id) : std::nullopt;
        // Gone already (deleted here or on another computer).
        if (!book) continue;
        std::optional<Book> none;
        auto deletion = core_.diffBooks ? core_.diffBooks(book, none) : fail("Editing books is not available.");
        if (!deletion) {
          error = deletion.error().text();
          break;
        }
        std::move(deletion->begin(), deletion->end(), std::back_inserter(batch));
      }
      if (!error && !batch.empty() && core_.evaluateTransactions) core_.evaluateTransactions(std::move(batch));
      gui_.post([this, error, ids] {
        if (error) {
          showError(QString::fromStdString(*error));
          return;
        }
        // A deleted book's page has nothing left to show.
        auto* shown = dynamic_cast<BookViewPage*>(pane_->currentPage());
        if (shown && std::find(ids.begin(), ids.end(), shown->bookId()) != ids.end()) setPrimaryNothingOpen();
      });
    });
  };
  // One book goes as the book page's own button deletes it; several at once are worth a question.
  if (ids.size() == 1) {
    remove();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Delete Books"),
                              QStringLiteral("Delete %1 books? They can be restored from Deleted Books.")
                                  .arg(listLocale().toString(static_cast<qulonglong>(ids.size()))),
                              QMessageBox::NoButton, window_.get());
  box->setAccessibleName(QStringLiteral("Delete Books"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* yes = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
  box->addButton(QMessageBox::Cancel);
  box->setDefaultButton(QMessageBox::Cancel);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [yes, remove](QAbstractButton* button) {
    if (button == yes) remove();
  });
  box->open();
}

void MainWindow::showQuickHelp() {
  auto* dialog = new QDialog(window_.get());
  dialog->setWindowTitle(QStringLiteral("Quick Help"));
  dialog->setAccessibleName(QStringLiteral("Quick Help"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* box = new QVBoxLayout(dialog);
  auto* text = new QTextBrowser;
  text->setAccessibleName(QStringLiteral("Quick Help Text"));
  text->setMarkdown(QString::fromUtf8(HELP_TEXT));
  text->setOpenExternalLinks(true);
  box->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog->resize(window_->width() * 6 / 10, window_->height() * 8 / 10);
  dialog->show();
}

void MainWindow::showAbout() {
  auto* dialog = new QDialog(window_.get());
  dialog->setWindowTitle(QStringLiteral("About V.A.R.B.O."));
  dialog->setAccessibleName(QStringLiteral("About V.A.R.B.O."));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* box = new QVBoxLayout(dialog);
  QLabel* title = makeLabel(QStringLiteral("V.A.R.B.O. %1").arg(QString::fromLatin1(VERSION_TEXT)));
  QFont bold = theme_.qtFont(TextStyle{true, false, false});
  title->setFont(bold);
  box->addWidget(title);
  QLabel* sentence = makeLabel(QStringLiteral(
      "The catalogue of one shared collection of books, kept on every computer of the collection and synced "
      "over the local network. It is free software under this licence:"));
  sentence->setWordWrap(true);
  box->addWidget(sentence);
  auto* licence = new QPlainTextEdit(QString::fromUtf8(LICENSE_TEXT));
  licence->setAccessibleName(QStringLiteral("Licence"));
  licence->setReadOnly(true);
  licence->setFont(theme_.qtFont(TextStyle{false, false, true}));
  box->addWidget(licence, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog->resize(licence->fontMetrics().horizontalAdvance(QString(80, QLatin1Char('M'))) * 9 / 10,
                 window_->height() * 7 / 10);
  dialog->show();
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

void MainWindow::resizeToDefault() {
  QSize size(WINDOW_WIDTH, WINDOW_HEIGHT);
  // On a small screen the window would otherwise run off its edge, out of reach without a window
  // manager that moves it back.
  if (const QScreen* shown = window_->screen()) size = size.boundedTo(shown->availableGeometry().size());
  window_->resize(size);
}

void MainWindow::finishBootstrap() {
  log_.log("Finished bootstrap");
  rootKeyEntry_ = nullptr;
  std::unique_ptr<QWidget> bootstrap(window_->takeCentralWidget());
  window_->setCentralWidget(splitAside_.release());
  split_->show();
  bootstrap.release()->deleteLater();
  resizeToDefault();
  window_->statusBar()->show();
  window_->menuBar()->show();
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
  filtered_ = isFiltered(text);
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
  // An empty catalogue is the welcome's to explain.
  QString text = loading_           ? QStringLiteral("Loading the catalogue…")
                 : catalogueEmpty_ ? QString()
                                   : QStringLiteral("No books found.");
  bookList_->setEmptyText(text);
}

void MainWindow::openRow(int row) {
  std::string bookId = model_->bookIdAt(row);
  if (bookId.empty()) {
    log_.log("Book list refresh lagging behind search!");
    setPrimaryNotFound();
    return;
  }
  setPrimaryDisplayBook(bookId);
}

void MainWindow::updateGUI(SubsystemChange change) {
  if (change.Is(SCSearch)) refreshBookList();
  // A log line is no news of syncing, and comes with every line.
  if (statusLine_ && change.bits != SCLog.bits) statusLine_->refresh();
  if (pane_) pane_->notify(change);
}

void MainWindow::refreshBookList() {
  // A burst of searches (a sync evaluates often, each letter typed searches) makes one ordering, of
  // the results published when it starts.
  if (refreshQueued_.exchange(true)) return;
  gui_.post([this] {
    refreshQueued_ = false;
    requestOrder();
  });
}

void MainWindow::requestOrder() {
  {
    LockGuard lock(listLock_);
    listRequested_ = true;
    listSort_ = sort_;
    listFiltered_ = filtered_;
    if (listJobRunning_) return;
    listJobRunning_ = true;
  }
  listWork_.submit([this] { orderRows(); });
}

void MainWindow::orderRows() {
  for (;;) {
    BookSort sort;
    bool filtered;
    {
      LockGuard lock(listLock_);
      if (!listRequested_) {
        listJobRunning_ = false;
        return;
      }
      listRequested_ = false;
      sort = listSort_;
      filtered = listFiltered_;
    }
    PublishedSearch search = core_.publishedSearch ? core_.publishedSearch() : PublishedSearch{};
    // A large catalogue's first collation takes seconds: its books show at once in a rough order.
    if (sorter_->orderIsSlow(search, sort, filtered)) {
      BookRowsPtr rough = sorter_->roughOrder(search, sort, filtered);
      gui_.post([this, rough] { showRows(rough); });
    }
    BookRowsPtr rows = sorter_->order(search, sort, filtered, &log_);
    // Rows the GUI thread has not taken yet are replaced: it shows only the newest.
    {
      LockGuard lock(listLock_);
      bool posted = latestRows_ != nullptr;
      latestRows_ = std::move(rows);
      if (posted) continue;
    }
    gui_.post([this] {
      BookRowsPtr newest;
      {
        LockGuard lock(listLock_);
        newest = std::move(latestRows_);
        latestRows_ = nullptr;
      }
      if (newest) showRows(std::move(newest));
    });
  }
}

void MainWindow::showRows(BookRowsPtr rows) {
  // Rows in an order the user has left since: the rows in the new order are on their way.
  if (!bookList_ || !(rows->sort == sort_)) return;
  QItemSelectionModel* selection = bookList_->selectionModel();
  std::vector<std::string> selected = selectedBookIds();
  std::string current = currentBookId();

  restoringSelection_ = true;
  model_->setRows(rows);
  QItemSelection kept;
  int currentRow = -1;
  if (!selected.empty() || !current.empty()) {
    std::unordered_set<std::string> wanted(selected.begin(), selected.end());
    const int count = model_->rowCount();
    const int lastColumn = COLUMN_COUNT - 1;
    int runStart = -1;
    for (int row = 0; row <= count; ++row) {
      bool in = row < count && wanted.contains(rows->rows[static_cast<size_t>(row)]->Id);
      if (row < count && currentRow < 0 && !current.empty() && rows->rows[static_cast<size_t>(row)]->Id == current) {
        currentRow = row;
      }
      if (in && runStart < 0) runStart = row;
      if (!in && runStart >= 0) {
        kept.select(model_->index(runStart, 0), model_->index(row - 1, lastColumn));
        runStart = -1;
      }
    }
  }
  selection->select(kept, QItemSelectionModel::ClearAndSelect);
  if (currentRow >= 0) {
    selection->setCurrentIndex(model_->index(currentRow, 0), QItemSelectionModel::NoUpdate);
  } else {
    selection->clearCurrentIndex();
  }
  restoringSelection_ = false;

  bookList_->showSort(sort_, rows->filtered);
  countLabel_->setText(model_->countText());
  // A screen reader reads the count itself.
  countLabel_->setAccessibleName(countLabel_->text());
  if (scrollOnShow_) {
    scrollOnShow_ = false;
    if (currentRow >= 0) {
      bookList_->scrollTo(model_->index(currentRow, 0), QAbstractItemView::PositionAtCenter);
    } else {
      bookList_->scrollToTop();
    }
  }
  updateWelcome();
  updateEmptyText();
  updateActions();
}

void MainWindow::setSort(BookSort sort) {
  sort_ = sort;
  bookList_->showSort(sort_, filtered_);
  scrollOnShow_ = true;
  requestOrder();
}

std::vector<std::string> MainWindow::selectedBookIds() const {
  std::vector<std::string> ids;
  if (!bookList_) return ids;
  QModelIndexList rows = bookList_->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& index : rows) {
    std::string id = model_->bookIdAt(index.row());
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::string MainWindow::currentBookId() const {
  if (!bookList_ || !bookList_->currentIndex().isValid()) return {};
  return model_->bookIdAt(bookList_->currentIndex().row());
}

void MainWindow::updateWelcome() {
  bool empty = !loading_ && model_->rows() && model_->rows()->bookCount == 0;
  if (empty == catalogueEmpty_) return;
  catalogueEmpty_ = empty;
  updateEmptyText();
  QWidget* shown = pane_->currentPage();
  if (shown != nullptr && (shown == nothingOpenPage_ || shown == welcomePage_)) setPrimaryNothingOpen();
}

void MainWindow::setPrimaryNothingOpen() {
  pane_->setPage([this] {
    if (catalogueEmpty_) {
      Page page = buildWelcomePage(
          theme_, log_, [this] { setPrimaryEditBook(NEW_BOOK_ID); }, [this] { chooseImportFile(pageEnv()); });
      welcomePage_ = page.widget;
      return page;
    }
    Page page = buildNothingOpenPage(theme_, log_);
    nothingOpenPage_ = page.widget;
    return page;
  });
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
  if (!saved->columns.isEmpty()) {
    QHeaderView* header = bookList_->horizontalHeader();
    bool restored;
    {
      // The order is not kept between runs: each starts with the automatic one.
      QSignalBlocker quiet(header);
      restored = header->restoreState(saved->columns);
    }
    // The title column is never hidden, whatever the file says.
    bookList_->setColumnHidden(COLUMN_TITLE, false);
    if (restored) {
      bookList_->keepColumnWidths();
    } else {
      bookList_->useDefaultColumns();
    }
    bookList_->showSort(sort_, false);
  }
}

void MainWindow::fatalStop(const Error& error) {
  stopped_ = true;
  if (core_.fatalStop) core_.fatalStop(error);
}

void MainWindow::saveWindowState() {
  // Only the catalogue's layout is worth keeping, not the small first-start screen's. A fatal stop
  // writes nothing.
  if (!window_ || !split_ || splitAside_ || stopped_) return;
  WindowState state{window_->saveGeometry(), split_->saveState(), bookList_->horizontalHeader()->saveState()};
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
