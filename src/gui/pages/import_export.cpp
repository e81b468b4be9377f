/*
 * Carries books between files and the catalogue. File reading, planning, evaluating and writing go
 * through runAside, and what comes of them returns to the widgets through env.gui.post. An import
 * moves in one direction: plan() reads the file, showPlan() keeps the result in plan_,
 * startImport() applies exactly that plan and finished() reports its counts. Export shares the
 * file dialog and the same aside-then-post pattern, but answers with a message box.
 */
#include "gui/pages/import_export.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "gui/pages/controls.h"
#include "import/book_import.h"
#include "import/book_table.h"
#include "util/atomic_file.h"
#include "util/duration.h"

namespace varbo {
namespace {

// Refusals listed in the summary; the count gives the rest. A list of thousands helps nobody.
constexpr int REFUSALS_SHOWN = 500;
// Evaluations per import: each batch shows in the list as it lands, and few enough that the
// ledger's work per evaluation stays small beside the whole.
constexpr size_t IMPORT_BATCHES = 20;
// Floor for the batch size, so that a small import is not cut into twenty tiny evaluations: 300
// changing rows would give 300 / 20 = 15 per batch, and this raises it to 50.
constexpr size_t MIN_BATCH_ROWS = 50;

const char* const FILE_FILTER = "Books (*.csv *.tsv *.txt *.json);;All files (*)";

// Without an env.runAside hook the work runs at once on the calling thread and the caller waits
// for it. Work passed in must hold either way: it owns copies of what it uses, since it may
// outlast the caller, and it reaches widgets only through env.gui.post.
void runAside(const PageEnv& env, std::function<void()> work) {
  if (env.runAside) {
    env.runAside(std::move(work));
  } else {
    work();
  }
}

// open() returns at once, so the code after a call runs while the box is still up. The box deletes
// itself when closed, so no pointer to it may be kept.
void showMessage(const PageEnv& env, QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, env.window);
  box->setAccessibleName(title);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

QString countsText(const ImportPlan& plan) {
  return QStringLiteral("Books to add: %1\nBooks to edit: %2\nSkipped duplicates: %3\nUnchanged: %4\nRefused rows: %5")
      .arg(plan.adds)
      .arg(plan.edits)
      .arg(plan.duplicates)
      .arg(plan.unchanged)
      .arg(plan.refused);
}

// One dialog serves for the reading, the summary, the progress and the result. It lives on the
// heap and deletes itself on close, so closures that run later hold it by QPointer and test that
// first. Its members are touched on the GUI thread only; the worker gets copies and a shared,
// constant plan.
class ImportDialog : public QDialog {
 public:
  ImportDialog(const PageEnv& env, const QString& path) : QDialog(env.window), env_(env), path_(path) {
    setWindowTitle(QStringLiteral("Import Books"));
    setAccessibleName(QStringLiteral("Import Books"));
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(520);
    auto* box = new QVBoxLayout(this);
    auto* file = makeLabel(QFileInfo(path).fileName());
    file->setAccessibleName(QStringLiteral("Import File"));
    file->setWordWrap(true);
    box->addWidget(file);
    auto* form = new QFormLayout;
    duplicates_ = new QComboBox;
    duplicates_->setAccessibleName(QStringLiteral("Duplicates"));
    // plan() casts the chosen index straight to DuplicateMode, so the order of these items must
    // follow the values of that enum.
    duplicates_->addItems(
        {QStringLiteral("Skip"), QStringLiteral("Add anyway"), QStringLiteral("Update the stored book")});
    form->addRow(makeLabel(QStringLiteral("Duplicates")), duplicates_);
    // Spreadsheets on some systems still save in a Windows code page.
    encoding_ = new QComboBox;
    encoding_->setAccessibleName(QStringLiteral("Encoding"));
    // These labels are also the option values: plan() passes the chosen text in lower case,
    // "Windows-1252" as "windows-1252". Rewording a label changes what the reader is asked for.
    encoding_->addItems({QStringLiteral("UTF-8"), QStringLiteral("Windows-1252"), QStringLiteral("Latin-1")});
    form->addRow(makeLabel(QStringLiteral("Encoding")), encoding_);
    box->addLayout(form);
    summary_ = makeLabel(QStringLiteral("Reading the file..."));
    summary_->setAccessibleName(QStringLiteral("Import Summary"));
    summary_->setWordWrap(true);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(summary_);
    refusals_ = new QListWidget;
    refusals_->setAccessibleName(QStringLiteral("Refused Rows"));
    refusals_->hide();
    box->addWidget(refusals_);
    progress_ = new QProgressBar;
    progress_->setAccessibleName(QStringLiteral("Import Progress"));
    progress_->hide();
    box->addWidget(progress_);
    auto* buttons = new QDialogButtonBox;
    import_ = makeButton(QStringLiteral("Import"));
    import_->setEnabled(false);
    cancel_ = makeButton(QStringLiteral("Cancel"));
    buttons->addButton(import_, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel_, QDialogButtonBox::RejectRole);
    box->addWidget(buttons);
    connect(import_, &QPushButton::clicked, this, [this] { startImport(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    // Connected only after both lists are filled: adding the first items moves the index from -1
    // to 0, which would otherwise start a plan inside the constructor.
    connect(duplicates_, &QComboBox::currentIndexChanged, this, [this] { plan(); });
    connect(encoding_, &QComboBox::currentIndexChanged, this, [this] { plan(); });
  }

  // Reads and plans the file against the catalogue of this moment.
  void plan() {
    // Each call makes the earlier ones stale. If the user changes the duplicates and then the
    // encoding while the file is still being read, runs 2 and 3 both finish, but only the result
    // of run 3 matches generation_ and is shown.
    int generation = ++generation_;
    import_->setEnabled(false);
    showSummary(QStringLiteral("Reading the file..."));
    ImportOptions options;
    options.read.fileName = path_.toStdString();
    options.duplicates = static_cast<DuplicateMode>(duplicates_->currentIndex());
    options.read.encoding = encoding_->currentText().toLower().toStdString();
    QPointer<ImportDialog> self(this);
    PageEnv env = env_;
    runAside(env_, [env, self, generation, options] {
      auto bytes = readImportFile(options.read.fileName);
      // The snapshot is held by shared pointer, so it stays alive while planning reads it. With no
      // currentState hook the file is planned against an empty catalogue.
      StatePtr state = env.core.currentState ? env.core.currentState() : std::make_shared<const State>();
      // Held by pointer so that the posted closure can be copied without copying the plan;
      // showPlan() then moves the plan out.
      auto plan = std::make_shared<Result<ImportPlan>>(bytes ? planImport(std::move(*bytes), options, *state)
                                                             : std::unexpected(bytes.error()));
      // The dialog may be gone by the time this runs, so both tests are made on the GUI thread,
      // right before the use.
      env.gui.post([self, generation, plan] {
        if (self && self->generation_ == generation) self->showPlan(std::move(*plan));
      });
    });
  }

  // Whether the dialog is importing. For tests.
  bool running() const { return running_; }

 private:
  // The summary keeps its accessible name; a screen reader reads the text with it.
  void showSummary(const QString& text) {
    summary_->setText(text);
    summary_->setAccessibleDescription(text);
  }

  // Runs only for the newest plan. When the file could not be planned it returns early, and the
  // Import button stays disabled as plan() left it.
  void showPlan(Result<ImportPlan> plan) {
    refusals_->clear();
    if (!plan) {
      showSummary(QStringLiteral("This file cannot be imported: %1").arg(QString::fromStdString(plan.error().text())));
      refusals_->hide();
      return;
    }
    // Constant from here on, because the import worker shares this object with the dialog.
    plan_ = std::make_shared<const ImportPlan>(std::move(*plan));
    QString text = plan_->layout == "table"
                       ? QStringLiteral("Read as a table.\n")
                       : QStringLiteral("Read as a %1.\n").arg(QString::fromStdString(plan_->layout));
    text += countsText(*plan_);
    if (!plan_->ignoredColumns.empty()) {
      QStringList ignored;
      for (const std::string& column : plan_->ignoredColumns) ignored << QString::fromStdString(column);
      text += QStringLiteral("\nIgnored columns: %1").arg(ignored.join(QStringLiteral(", ")));
    }
    if (plan_->refused > 0) {
      text += QStringLiteral(
          "\nNothing can be imported while rows are refused: correct them in the file and "
          "choose Import... again.");
      // Counts the refusals met so far. With 501 refused rows, 500 are listed and the 501st finds
      // shown at 500, giving "... and 1 more."; with exactly 500 the loop ends without that line.
      int shown = 0;
      for (const RowPlan& row : plan_->rows) {
        if (row.action != RowAction::Refused) continue;
        if (shown++ == REFUSALS_SHOWN) {
          refusals_->addItem(QStringLiteral("... and %1 more.").arg(plan_->refused - REFUSALS_SHOWN));
          break;
        }
        refusals_->addItem(QString::fromStdString(refusalText(row)));
      }
      refusals_->show();
    } else {
      refusals_->hide();
      if (plan_->changing() == 0) text += QStringLiteral("\nNothing to import.");
    }
    showSummary(text);
    // All or nothing: one refused row blocks the whole file, and so does a plan that would change
    // nothing.
    import_->setEnabled(plan_->refused == 0 && plan_->changing() > 0);
  }

  // Applies the plan that the summary shows, without reading the file again, so edits made to the
  // file since then have no effect.
  void startImport() {
    if (!plan_ || running_) return;
    if (!env_.core.diffBooks || !env_.core.evaluateTransactions) {
      showSummary(QStringLiteral("Editing books is not available."));
      return;
    }
    running_ = true;
    import_->setEnabled(false);
    // A new choice would start plan() and replace plan_ during the run, while finished() still has
    // to report the counts of the plan that was applied.
    duplicates_->setEnabled(false);
    encoding_->setEnabled(false);
    cancel_->setEnabled(false);
    // The range must not be empty, since Qt shows 0 to 0 as a busy bar without a value. The button
    // is enabled only when changing() is above zero.
    progress_->setRange(0, static_cast<int>(plan_->changing()));
    progress_->setValue(0);
    progress_->show();
    std::shared_ptr<const ImportPlan> plan = plan_;
    QPointer<ImportDialog> self(this);
    PageEnv env = env_;
    std::string path = path_.toStdString();
    runAside(env_, [env, self, plan, path] {
      Stopwatch watch;
      // 4000 changing rows give 4000 / 20 = 200 per batch, while anything below 1000 falls back to
      // the minimum of 50.
      size_t perBatch = std::max(MIN_BATCH_ROWS, plan->changing() / IMPORT_BATCHES);
      Status status =
          makeImportBatches(*plan, env.core.diffBooks, perBatch, [&](std::vector<Transaction> batch, size_t done) {
            // Evaluated here on the worker before the progress is posted, so the bar moves only
            // once a batch has been through evaluation.
            env.core.evaluateTransactions(std::move(batch));
            env.gui.post([self, done] {
              if (self) self->progress_->setValue(static_cast<int>(done));
            });
          });
      std::string elapsed = formatDuration(watch.elapsed());
      if (status) env.guiLogger.log("Imported", plan->adds, "new and", plan->edits, "edited books from", path);
      env.gui.post([self, status, elapsed] {
        if (self) self->finished(status, elapsed);
      });
    });
  }

  // Only Cancel comes back, as "Close". Import and the two choices stay disabled, so the same plan
  // cannot be applied twice from this dialog; another import needs a new one. After a stop,
  // batches that were already evaluated are not taken back here.
  void finished(const Status& status, const std::string& elapsed) {
    running_ = false;
    cancel_->setText(QStringLiteral("Close"));
    cancel_->setAccessibleName(QStringLiteral("Close"));
    cancel_->setEnabled(true);
    if (!status) {
      showSummary(QStringLiteral("The import stopped: %1").arg(QString::fromStdString(status.error().text())));
      return;
    }
    showSummary(QStringLiteral("Imported in %1: added %2, edited %3, skipped %4 duplicates, left %5 unchanged.")
                    .arg(QString::fromStdString(elapsed))
                    .arg(plan_->adds)
                    .arg(plan_->edits)
                    .arg(plan_->duplicates)
                    .arg(plan_->unchanged));
  }

  // Escape and the window's close button arrive here as well as Cancel, so this one test covers
  // every way a user has of closing the dialog.
  void reject() override {
    // The books of an import under way are being signed and evaluated: it runs to its end.
    if (!running_) QDialog::reject();
  }

  PageEnv env_;
  QString path_;
  QComboBox* duplicates_;
  QComboBox* encoding_;
  QLabel* summary_;
  QListWidget* refusals_;
  QProgressBar* progress_;
  QPushButton* import_;
  QPushButton* cancel_;
  // Null until a file has been planned successfully, which startImport() checks.
  std::shared_ptr<const ImportPlan> plan_;
  int generation_ = 0;
  bool running_ = false;
};

QFileDialog* makeFileDialog(const PageEnv& env, const QString& title, QFileDialog::AcceptMode mode) {
  auto* dialog = new QFileDialog(env.window, title, QDir::homePath(), QString::fromLatin1(FILE_FILTER));
  // Qt's own dialog: the same on every desktop, and reachable through the accessibility tree.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAccessibleName(title);
  dialog->setAcceptMode(mode);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt opens it small, with the date column out of sight: room for every column, within the screen.
  QSize room(900, 560);
  // Caps each side at nine tenths of the usable screen: with 800 x 600 available the limit is 720
  // x 540, so both sides shrink from 900 x 560.
  if (env.window) room = room.boundedTo(env.window->screen()->availableGeometry().size() * 9 / 10);
  dialog->resize(room);
  return dialog;
}

}  // namespace

void chooseImportFile(const PageEnv& env) {
  QFileDialog* dialog = makeFileDialog(env, QStringLiteral("Choose a File to Import"), QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The dialog is opened without waiting, so the closure copies env: this function has returned
  // long before a file is chosen.
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [env](const QString& path) { openImportSummary(env, path); });
  dialog->open();
}

// No bookIds means the whole catalogue, while a list that is present but empty exports no books.
// The two must not be confused by callers.
void chooseExportFile(const PageEnv& env, std::optional<std::vector<std::string>> bookIds) {
  QFileDialog* dialog = makeFileDialog(
      env, bookIds ? QStringLiteral("Export Selected Books To") : QStringLiteral("Export Books To"),
      QFileDialog::AcceptSave);
  // Added when the typed name has no suffix: "books" becomes "books.csv". A typed "books.json" is
  // kept, and exportBooks() picks the format from it.
  dialog->setDefaultSuffix(QStringLiteral("csv"));
  dialog->selectFile(QStringLiteral("books.csv"));
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [env, bookIds](const QString& path) { exportBooks(env, path, bookIds); });
  dialog->open();
}

QHBoxLayout* makeImportExportRow(const PageEnv& env) {
  QPushButton* importButton = makeButton(QStringLiteral("Import..."), QStringLiteral("Import Books"));
  QPushButton* exportButton = makeButton(QStringLiteral("Export..."), QStringLiteral("Export Books"));
  QObject::connect(importButton, &QPushButton::clicked, importButton, [env] { chooseImportFile(env); });
  QObject::connect(exportButton, &QPushButton::clicked, exportButton, [env] { chooseExportFile(env); });
  return makeButtonRow({importButton, exportButton});
}

void openImportSummary(const PageEnv& env, const QString& path) {
  auto* dialog = new ImportDialog(env, path);
  dialog->open();
  dialog->plan();
}

void exportBooks(const PageEnv& env, const QString& path, std::optional<std::vector<std::string>> bookIds) {
  std::string file = path.toStdString();
  runAside(env, [env, file, bookIds = std::move(bookIds)] {
    StatePtr state = env.core.currentState ? env.core.currentState() : std::make_shared<const State>();
    std::vector<Book> books = booksInExportOrder(*state);
    if (bookIds) {
      // Filtering the ordered list keeps the export order whatever the order of the ids, and an id
      // without a book in the snapshot simply matches nothing. The set keeps each test cheap for
      // long selections.
      std::unordered_set<std::string> chosen(bookIds->begin(), bookIds->end());
      std::erase_if(books, [&](const Book& book) { return !chosen.contains(book.Id); });
    }
    bool json = file.ends_with(".json") || file.ends_with(".JSON");
    Status status = writeFileAtomically(file, json ? booksToJson(books) : booksToCsv(books));
    size_t count = books.size();
    env.gui.post([env, file, status, count] {
      if (!status) {
        showMessage(env, QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("Could not export: %1").arg(QString::fromStdString(status.error().text())));
        return;
      }
      // The path goes in last, so a "%1" or "%2" within a file name is not taken for a placeholder
      // by a later arg().
      showMessage(env, QMessageBox::Information, QStringLiteral("Export Done"),
                  QStringLiteral("Exported %1 %2 to %3.")
                      .arg(count)
                      .arg(count == 1 ? QStringLiteral("book") : QStringLiteral("books"))
                      .arg(QString::fromStdString(file)));
    });
  });
}

}  // namespace varbo
