/*
 * Builds the information page: keys, addresses, counts and files, the table of peers, the log and
 * two help texts, in tabs. The page is filled once while it is built, and afterwards the returned
 * update hook keeps the counts, the peers and the log current. The hook touches no widget itself:
 * it posts to the GUI thread, and the peer table is first read on a worker. Hook, worker and
 * posted closures share one InfoWidgets, whose QPointers tell them when a widget is gone.
 * Coalescers keep bursts of log and peer refreshes from piling up.
 */
#include "gui/pages/info_page.h"

#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <mutex>

#include "gui/pages/controls.h"
#include "gui/pages/copyable.h"
#include "gui/pages/help_text.h"
#include "gui/pages/import_export.h"
#include "settings/key_text.h"

namespace varbo {

// logEntryAt may be empty, in which case data() gives blank rows instead of calling it.
LogListModel::LogListModel(std::function<std::string(int)> logEntryAt, QObject* parent)
    : QAbstractListModel(parent), logEntryAt_(std::move(logEntryAt)) {}

// The number of rows is fixed, however many entries exist, so new log lines never insert or remove
// rows and refresh() needs only dataChanged. A valid parent has no rows, as a flat list requires.
int LogListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : logEntriesKept; }

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) return {};
  if (!logEntryAt_) return QString();
  // Rows run against the entry index: row 0 asks for entry logEntriesKept - 1 and the last row for
  // entry 0.
  std::string line = logEntryAt_(logEntriesKept - 1 - index.row());
  // Every stored line ends with a line break; the row is one line of text.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return QString::fromStdString(line);
}

void LogListModel::refresh() {
  ++refreshes_;
  // Covers the whole range because one new line can shift the text of every row. The view asks
  // again only for the rows it paints, so this stays cheap.
  emit dataChanged(index(0), index(logEntriesKept - 1));
}

namespace {

// A missing key and a key that cannot be encoded both give an empty string, so the row is still
// there, with a blank value.
QString keyText(const Settings& settings, const std::optional<PublicKey>& key) {
  if (!key) return QString();
  auto text = encodeBinaryByPreference(settings, *key);
  return text ? QString::fromStdString(*text) : QString();
}

// Fractions of a second are cut off, not rounded: 12.9 s after the epoch counts as 12. The text is
// in this computer's time zone.
QString localTime(std::chrono::system_clock::time_point at) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

// Markdown with the theme's faces: the body in the serif, code (fenced and inline) in the mono.
QTextBrowser* makeMarkdownView(const PageEnv& env, const QString& name, const std::string& markdown) {
  auto* view = new QTextBrowser;
  view->setAccessibleName(name);
  // Clicking a link must not make the browser load it in place of the text.
  view->setOpenLinks(false);
  // Read as part of the page, not as an input field.
  view->setFrameShape(QFrame::NoFrame);
  view->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  view->setLineWrapMode(QTextEdit::WidgetWidth);
  view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QTextDocument* doc = view->document();
  doc->setDefaultFont(env.theme.qtFont(TextStyle{}));
  doc->setMarkdown(QString::fromStdString(markdown));
  const QFont mono = env.theme.qtFont(TextStyle{.monospace = true});
  QTextCharFormat monoFormat;
  // Only the family and the fixed pitch are set, so merging this format keeps the size, weight and
  // colour that the Markdown gave the text.
  monoFormat.setFontFamilies({mono.family()});
  monoFormat.setFontFixedPitch(true);
  QTextCursor cursor(doc);
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    // Fenced blocks carry the fence property, while other code blocks are known by their
    // unbreakable lines. Inline code in ordinary blocks is found per fragment, by its fixed pitch.
    const bool codeBlock =
        block.blockFormat().hasProperty(QTextFormat::BlockCodeFence) || block.blockFormat().nonBreakableLines();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!codeBlock && !fragment.charFormat().fontFixedPitch()) continue;
      cursor.setPosition(fragment.position());
      // Moving with KeepAnchor selects exactly this fragment, so the merge leaves its neighbours
      // alone.
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.mergeCharFormat(monoFormat);
    }
  }
  view->moveCursor(QTextCursor::Start);
  return view;
}

// Collapses bursts of requests into one run at a time, plus one more if asked for meanwhile.
struct Coalescer {
  // Guards both flags, since request() and finish() may be called on different threads.
  std::mutex mutex;
  bool running = false;
  bool again = false;

  // True when the caller should start a run.
  bool request() {
    std::lock_guard lock(mutex);
    // Any number of requests during a run set the same flag: three of them lead to one further
    // run, not three.
    if (running) {
      again = true;
      return false;
    }
    running = true;
    return true;
  }
  // True when the run should go once more.
  bool finish() {
    // Testing again and clearing running happen under one lock. Otherwise a request could arrive
    // between the two, see a run in progress and be forgotten.
    std::lock_guard lock(mutex);
    if (again) {
      again = false;
      return true;
    }
    running = false;
    return false;
  }
};

// The widgets the hook changes, and its coalescing. Lives as long as the page's widgets.
struct InfoWidgets {
  // These become null when Qt destroys the widgets, so a late closure finds null instead of a
  // dangling pointer. They are to be tested and used on the GUI thread.
  QPointer<QWidget> page;
  QPointer<QLabel> bookCount;
  QPointer<QLabel> searchCount;
  QPointer<QLabel> userCount;
  QPointer<LogListModel> logModel;
  QPointer<QWidget> computers;
  Coalescer logRefresh;
  Coalescer countsRefresh;
  Coalescer computersRefresh;
};

// Must run on the GUI thread. Each count is refreshed only if its flag is set and its hook exists;
// otherwise the label keeps its text. Books and users are counted from one snapshot, so the two
// numbers belong together.
void fillCounts(const PageEnv& env, InfoWidgets& w, SubsystemChange change) {
  if (change.Is(SCState) && env.core.currentState) {
    StatePtr state = env.core.currentState();
    if (w.bookCount) setLabelText(w.bookCount, QString::number(state->Books.size()));
    if (w.userCount) setLabelText(w.userCount, QString::number(state->Users.size()));
  }
  if (change.Is(SCSearch) && env.core.lookupSearchCount && w.searchCount) {
    setLabelText(w.searchCount, QString::number(env.core.lookupSearchCount()));
  }
}

// Rebuilds the table from nothing on each call. The peers are taken by value, so sorting them does
// not disturb the caller.
void fillComputers(QWidget* box, std::vector<ComputerStatus> peers) {
  QLayout* old = box->layout();
  if (old) {
    while (QLayoutItem* item = old->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        // deleteLater() waits for the event loop, so the old widget is hidden now; otherwise it
        // could show beneath the new rows until then.
        widget->hide();
        widget->deleteLater();
      }
      // takeAt() hands the item over to the caller, and deleting it does not delete the widget it
      // held.
      delete item;
    }
    // A widget accepts only one layout, so the old one has to go before the new grid is installed.
    delete old;
  }
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  if (peers.empty()) {
    QLabel* none = makeLabel(QStringLiteral("No other computers found yet."));
    none->setWordWrap(true);
    grid->addWidget(none, 0, 0);
    return;
  }
  // Ordering by id keeps each peer in its place from one refresh to the next, whatever order the
  // table was read in.
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.peerId < b.peerId; });
  grid->addWidget(makeLabel(QStringLiteral("Peer ID")), 0, 0);
  grid->addWidget(makeLabel(QStringLiteral("Last Synced")), 0, 1);
  grid->addWidget(makeLabel(QStringLiteral("Result")), 0, 2);
  int row = 1;
  for (const ComputerStatus& peer : peers) {
    grid->addWidget(new ValueLabel(QString::fromStdString(peer.peerId)), row, 0);
    grid->addWidget(makeLabel(peer.lastSync ? localTime(*peer.lastSync) : QStringLiteral("Never")), row, 1);
    // The missing time is tested first: a peer without lastSync reads "Not synced yet" even if it
    // has an error text. With a time, an empty error means "In sync" and any other text is shown
    // after "Failed:".
    QString result = !peer.lastSync ? QStringLiteral("Not synced yet")
                     : peer.lastError.empty()
                         ? QStringLiteral("In sync")
                         : QStringLiteral("Failed: %1").arg(QString::fromStdString(peer.lastError));
    grid->addWidget(new ValueLabel(result), row, 2);
    ++row;
  }
  grid->setColumnStretch(0, 3);
  grid->setColumnStretch(2, 2);
}

// Reads the peer table off the GUI thread (a sync pass may hold it for seconds) and posts the rows.
void refreshComputers(const PageEnv& env, const std::shared_ptr<InfoWidgets>& w) {
  // Without runAside the table is not read at all, rather than read here, where the wait would
  // block the window.
  if (!env.core.computerStatuses || !env.runAside) return;
  if (!w->computersRefresh.request()) return;
  env.runAside([env, w] {
    // A request that comes in during the read makes finish() return true and the table is read
    // again, so the last rows posted are never older than the last request.
    do {
      std::vector<ComputerStatus> peers = env.core.computerStatuses();
      env.gui.post([w, peers = std::move(peers)]() mutable {
        if (w->computers) fillComputers(w->computers, std::move(peers));
      });
    } while (w->computersRefresh.finish());
  });
}

}  // namespace

Page buildInfoPage(const PageEnv& env) {
  // Shared by the hook and by closures still under way, so it lives until the last of them is
  // gone, even after the page has closed.
  auto w = std::make_shared<InfoWidgets>();

  auto* general = new QWidget;
  general->setAccessibleName(QStringLiteral("General"));
  auto* generalBox = new QVBoxLayout(general);
  QFormLayout* form = makeForm();
  generalBox->addLayout(form);
  // Returns the value label so that the caller can change its text later, as the three counts
  // need. The row made by makeCopyable() must contain a button, because its height is read below.
  auto addRow = [form](const QString& label, const QString& value, const QString& what) {
    QLabel* body = new ValueLabel(value);
    QWidget* row = makeCopyable(body, what);
    // The label and the value's first line stand level with the middle of the "Copy" button.
    QLabel* name = makeFormLabel(label);
    int line = body->fontMetrics().height();
    // Half the difference in height: a button of 34 and a text line of 18 give (34 - 18) / 2 = 8
    // above the text. A line taller than the button gives 0, not a negative margin.
    int offset = std::max(0, (row->findChild<QPushButton*>()->sizeHint().height() - line) / 2);
    name->setContentsMargins(0, offset, 0, 0);
    body->setContentsMargins(0, offset, 0, 0);
    form->addRow(name, row);
    return body;
  };
  addRow(QStringLiteral("Root Key"), keyText(env.settings, env.settings.rootKey()), QStringLiteral("Root Key"));
  addRow(QStringLiteral("My Public Key"), keyText(env.settings, env.settings.publicKey()),
         QStringLiteral("My Public Key"));
  std::vector<std::string> addresses =
      env.core.listenAddresses ? env.core.listenAddresses() : std::vector<std::string>{};
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Only the first address carries the row label, but each has its own name for copying, counted
    // from 1.
    addRow(i == 0 ? QStringLiteral("My Address(es)") : QString(), QString::fromStdString(addresses[i]),
           QStringLiteral("Address %1").arg(i + 1));
  }
  // The counts start blank and are filled by fillCounts() below, once all three labels are stored
  // in w.
  w->bookCount = addRow(QStringLiteral("Book Count"), QString(), QStringLiteral("Book Count"));
  w->searchCount = addRow(QStringLiteral("Search Count"), QString(), QStringLiteral("Search Count"));
  w->userCount = addRow(QStringLiteral("User Count"), QString(), QStringLiteral("User Count"));
  addRow(QStringLiteral("Settings File"), QString::fromStdString(env.settings.settingsFile()),
         QStringLiteral("Settings File"));
  addRow(QStringLiteral("Data File"), QString::fromStdString(env.settings.transactionsFile()),
         QStringLiteral("Data File"));
  addRow(QStringLiteral("Cache File"), QString::fromStdString(env.settings.stateFile()), QStringLiteral("Cache File"));
  addRow(QStringLiteral("Version"), QString::fromLatin1(VERSION_TEXT), QStringLiteral("Version"));

  // Bringing a catalogue in and taking it out: beside the counts and files it changes.
  generalBox->addSpacing(static_cast<int>(env.theme.Size("padding")) * 2);
  generalBox->addLayout(makeImportExportRow(env));

  // The peers and how their last exchange went: the first question of a sync program's user.
  QLabel* heading = makeLabel(QStringLiteral("Computers"));
  QFont headingFont = heading->font();
  headingFont.setPixelSize(static_cast<int>(env.theme.Size("subHeadingText")));
  heading->setFont(headingFont);
  generalBox->addSpacing(static_cast<int>(env.theme.Size("padding")) * 4);
  generalBox->addWidget(heading);
  auto* computers = new QWidget;
  computers->setAccessibleName(QStringLiteral("Computers and Their Last Sync"));
  w->computers = computers;
  generalBox->addWidget(computers);
  // Deleted books are found, and brought back, from their own list.
  if (env.openDeletedBooks) {
    auto* deletedBooks = new QPushButton(QStringLiteral("Deleted Books"));
    deletedBooks->setAccessibleName(QStringLiteral("Deleted Books"));
    QObject::connect(deletedBooks, &QPushButton::clicked, deletedBooks, env.openDeletedBooks);
    auto* deletedRow = new QHBoxLayout;
    deletedRow->addWidget(deletedBooks);
    deletedRow->addStretch();
    generalBox->addLayout(deletedRow);
  }
  generalBox->addStretch();

  auto* logList = new QListView;
  logList->setAccessibleName(QStringLiteral("Log"));
  // Lets the view measure one row and reuse its size. This relies on each row being one line,
  // which data() ensures by cutting the trailing line breaks.
  logList->setUniformItemSizes(true);
  logList->setSelectionMode(QAbstractItemView::NoSelection);
  logList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  logList->setFont(env.theme.qtFont(TextStyle{.monospace = true}));
  // Given the list as parent, because setModel() does not take ownership of a model.
  auto* logModel = new LogListModel(env.core.logEntryAt, logList);
  logList->setModel(logModel);
  w->logModel = logModel;

  auto* tabs = new QTabWidget;
  tabs->setAccessibleName(QStringLiteral("Information"));
  w->page = tabs;
  tabs->addTab(general, QStringLiteral("General"));
  tabs->addTab(logList, QStringLiteral("Logs"));
  tabs->addTab(makeMarkdownView(env, QStringLiteral("Quick Help"), HELP_TEXT), QStringLiteral("Quick Help"));
  tabs->addTab(makeMarkdownView(env, QStringLiteral("Copyright"), LICENSE_MESSAGE_TEXT), QStringLiteral("Copyright"));

  // Filled before the page shows.
  fillCounts(env, *w, SCState | SCSearch);
  // Shows the "none found" text until the worker's first rows arrive and replace it.
  fillComputers(computers, {});
  refreshComputers(env, w);

  // updateInfo. Logs nothing: it runs on every SCLog. A burst of notifications (a sync logs
  // thousands of lines) makes one refresh per GUI event-loop turn, not one per line.
  UpdateHook updateInfo = [env, w](SubsystemChange change) {
    if (change.Is(SCLog) && w->logRefresh.request()) {
      env.gui.post([w] {
        // The pending requests are cleared before the refresh. After 1000 log lines, the first
        // finish() clears again, the second clears running, and one refresh follows. A line logged
        // from then on posts a new refresh, so none is missed.
        while (w->logRefresh.finish()) {
        }
        if (w->logModel) w->logModel->refresh();
      });
    }
    if (change.Is(SCState) || change.Is(SCSearch)) {
      // Posted because the hook may be called away from the GUI thread; fillCounts() then reads
      // the state current at that later moment, not the one at the time of the change.
      env.gui.post([env, w, change] { fillCounts(env, *w, change); });
      refreshComputers(env, w);
    }
  };
  return Page{tabs, std::move(updateInfo), {}};
}

}  // namespace varbo
