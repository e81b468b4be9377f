#pragma once
// The program's only window: the menu bar, the search field, the book list with its count and three
// buttons on the left, the primary pane on the right, and the first-start bootstrap screen in place
// of both until this computer belongs to a collection.
//
// Threads: made, built and closed on the GUI thread (the main thread, which runs Qt's event loop).
// updateGUI() and the setPrimary* page openers may be called from any thread. Slow or blocking
// work never runs on the GUI thread except the founding step, whose evaluation is a local edit.

#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/book_list_model.h"
#include "gui/book_list_view.h"
#include "gui/book_order.h"
#include "gui/gui_core.h"
#include "gui/gui_thread.h"
#include "gui/pages/page_actions.h"
#include "gui/pages/page_env.h"
#include "gui/primary_pane.h"
#include "gui/sync_status_line.h"
#include "gui/theme.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "util/executor.h"
#include "util/mutex.h"
#include "util/subsystem_change.h"

class QAction;
class QIcon;
class QLabel;
class QLineEdit;
class QListView;
class QMainWindow;
class QSize;
class QSplitter;
class QWidget;

namespace varbo {

// The id the add button opens the edit page with; it names no book, so the page adds one.
inline constexpr const char* NEW_BOOK_ID = "obviously-invalid-book-id";

class MainWindow {
 public:
  // GUI thread, after the QApplication exists and the Theme has been applied. Everything passed in
  // outlives this object. `update` announces changes (the bootstrap's end).
  MainWindow(GuiCore core, Settings& settings, Logger& guiLogger, UpdateFn update);
  // GUI thread. Stops posting to the widgets and waits for the threads this window started.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // GUI thread: builds the window; shows the bootstrap screen when asked, otherwise starts reading
  // the ledger file on a thread of its own (an error there ends the program); shows the window. The
  // caller then runs the event loop.
  void initGUI(bool needsBootstrapping);

  // Any thread, once initGUI() has returned (GuiRelay forwards only from then on): refreshes the book
  // list on SCSearch and hands every change to the page's hook. Returns at once.
  void updateGUI(SubsystemChange change);
  // Any thread, once initGUI() has returned: orders the published results off the GUI thread and
  // shows them; the selected books (by id) stay selected and the list keeps its scroll position.
  void refreshBookList();
  // GUI thread: the order the user chose (column -1: automatic), as a header click chooses it.
  void setSort(BookSort sort);
  BookSort sort() const { return sort_; }
  // GUI thread: the ids of the selected books, in the list's order; the current book's id ("" when
  // none).
  std::vector<std::string> selectedBookIds() const;
  std::string currentBookId() const;

  // Any thread, once initGUI() has returned: the pages of the primary pane. Each builds a fresh page
  // on the GUI thread.
  void setPrimaryNothingOpen();
  void setPrimaryNotFound();
  // The view page of a book (the not-found page once it is gone), and its edit page (the add page for
  // an id that names no book, such as NEW_BOOK_ID).
  void setPrimaryDisplayBook(const std::string& bookId);
  void setPrimaryEditBook(const std::string& bookId);
  // The settings page (log switches, key form, users) and the information page.
  void setPrimarySettings();
  void setPrimaryInfo();

  // GUI thread: a row of `body` (word-wrapped) with a "Copy" button at its right edge that puts the
  // label's text of the moment on the clipboard. The row takes ownership of `body`.
  QWidget* makeCopyable(QLabel* body);

  // GUI thread: the common end of both bootstrap paths.
  // The first size of the catalogue's window, within the screen it is on.
  void resizeToDefault();
  void finishBootstrap();

  // The program's icon at every size it is drawn in.
  static QIcon programIcon();
  // GUI thread: the size, position and divider of the last run (windowStateFile), once the catalogue
  // is shown; and writing them, which the destructor does.
  void restoreWindowState();
  void saveWindowState();
  QSplitter* split() const { return split_; }

  QMainWindow* mainWindow() const { return window_.get(); }
  PrimaryPane& primaryPane() { return *pane_; }
  BookListView* bookList() const { return bookList_; }
  SearchField* searchField() const { return searchField_; }
  BookListModel* bookListModel() const { return model_; }
  // The line under the list ("12 of 1,980 books").
  QLabel* bookCountLabel() const { return countLabel_; }
  // The menu bar's action whose text (without "&") is `text`, or null. For tests.
  QAction* menuAction(const QString& text) const;
  const GuiThread& guiThread() const { return gui_; }
  // Absent until initGUI(); hidden during the bootstrap.
  SyncStatusLine* syncStatusLine() const { return statusLine_.get(); }
  // Waits for the search hand-overs, hooks and page workers started so far. For tests.
  void waitForWorkers();
  // What the pages are built from. For tests that open a page's dialog directly.
  PageEnv pageEnvForTests() { return pageEnv(); }

 private:
  void buildSplit();
  void showBootstrap();
  // The bootstrap window's size for its content `screen`, whose opening sentence is `sentence`.
  QSize bootstrapSize(const QWidget& screen, const QLabel& sentence) const;
  void startNewCollection();
  void connectToCollection();
  void showError(const QString& message);
  // Any thread: ends the program through core_.fatalStop; the window then keeps nothing of this run.
  void fatalStop(const Error& error);
  void handOverSearch(const QString& text);
  void openRow(int row);
  void buildMenus();
  // Enables the actions that need a current or selected book.
  void updateActions();
  // GUI thread: asks the worker for an ordering with the order chosen and the query typed now.
  void requestOrder();
  // Worker: orders the published results until no refresh is pending.
  void orderRows();
  // GUI thread: shows ordered rows, keeping the selection by book id.
  void showRows(BookRowsPtr rows);
  // GUI thread: swaps the nothing-open page and the welcome as the catalogue empties or fills.
  void updateWelcome();
  void deleteSelectedBooks();
  void showQuickHelp();
  void showAbout();
  // What the empty list says: that the ledger is still being read, or that nothing matches.
  void updateEmptyText();
  // What the pages are built from and report back through.
  PageContext pageContext();
  PageEnv pageEnv();

  GuiCore core_;
  Settings& settings_;
  Logger& log_;
  UpdateFn update_;
  Theme theme_;
  GuiThread gui_;

  std::unique_ptr<QMainWindow> window_;
  // The split lives here while the bootstrap screen is the window's content.
  std::unique_ptr<QSplitter> splitAside_;
  QSplitter* split_ = nullptr;
  SearchField* searchField_ = nullptr;
  BookListView* bookList_ = nullptr;
  BookListModel* model_ = nullptr;
  QLabel* countLabel_ = nullptr;
  // The order the user chose, and whether the query typed holds a term; GUI thread.
  BookSort sort_;
  bool filtered_ = false;
  // After the user chose an order, the next rows shown scroll to the current book (or the top).
  bool scrollOnShow_ = false;
  // The selection is being put back after new rows: no book is opened for it.
  bool restoringSelection_ = false;
  // The catalogue has no book and is not loading: the welcome stands in for the nothing-open page.
  bool catalogueEmpty_ = false;
  QPointer<QWidget> nothingOpenPage_;
  QPointer<QWidget> welcomePage_;
  QAction* exportSelectionAction_ = nullptr;
  QAction* editAction_ = nullptr;
  QAction* deleteAction_ = nullptr;
  QAction* historyAction_ = nullptr;
  std::unique_ptr<PrimaryPane> pane_;
  std::unique_ptr<SyncStatusLine> statusLine_;
  QLineEdit* rootKeyEntry_ = nullptr;
  // The ledger file is being read at start.
  bool loading_ = false;
  // A fatal stop was asked for.
  std::atomic<bool> stopped_{false};
  // A refresh of the book list is posted and has not yet begun.
  std::atomic<bool> refreshQueued_{false};
  // The ordering of the list: one job at a time on listWork_, which takes the newest request; the
  // sorter keeps its keys between jobs.
  Mutex listLock_;
  bool listRequested_ GUARDED_BY(listLock_) = false;
  bool listJobRunning_ GUARDED_BY(listLock_) = false;
  BookSort listSort_ GUARDED_BY(listLock_);
  bool listFiltered_ GUARDED_BY(listLock_) = false;
  // Ordered rows waiting for the GUI thread, which has a task queued to take them.
  BookRowsPtr latestRows_ GUARDED_BY(listLock_);
  std::unique_ptr<BookSorter> sorter_;
  Executor listWork_;

  // Each text of the search field goes over on a pool thread; the hand-overs run one at a time and
  // each sends the newest text, so the query stored last is always the field's latest text.
  Mutex pendingQueryLock_;
  std::string pendingQuery_ GUARDED_BY(pendingQueryLock_);
  uint64_t pendingGeneration_ GUARDED_BY(pendingQueryLock_) = 0;
  Mutex handOverLock_;
  uint64_t sentGeneration_ GUARDED_BY(handOverLock_) = 0;
  Executor handOvers_;
  // The ledger read at start.
  Executor background_;
  // The pages' slow work: lookups, and the evaluations of saves and deletions.
  Executor pageWork_;
};

}  // namespace varbo
