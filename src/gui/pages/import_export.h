#pragma once
// "Import..." and "Export..." on the information page. Import: a file dialog, then the plan's
// summary (adds, edits, skipped duplicates, ignored columns, refusals) before anything changes,
// then on "Import" the books signed and evaluated on a worker in batches, with a progress bar, so
// that the window stays responsive and the list fills as they arrive. The plan and the signing are
// the command line's own (import/book_import.h).
//
// Threads: GUI thread. Reading, planning, signing and evaluating run through env.runAside, and
// post back through env.gui to widgets held by QPointer.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "gui/pages/page_env.h"

class QHBoxLayout;

namespace varbo {

// The row of the two buttons.
QHBoxLayout* makeImportExportRow(const PageEnv& env);

// The file dialogs of the two buttons, opened over the main window. `bookIds`, when given, limits
// the export to those books (the list's selection).
void chooseImportFile(const PageEnv& env);
void chooseExportFile(const PageEnv& env, std::optional<std::vector<std::string>> bookIds = std::nullopt);

// The import summary of the file at `path`, over the main window; planning starts at once.
void openImportSummary(const PageEnv& env, const QString& path);

// Writes every book (or those of `bookIds` still in the catalogue) to `path` (JSON when it ends in
// ".json", CSV otherwise) off the GUI thread and says how it went in a message box.
void exportBooks(const PageEnv& env, const QString& path,
                 std::optional<std::vector<std::string>> bookIds = std::nullopt);

}  // namespace varbo
