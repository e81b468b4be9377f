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

#include "gui/pages/page_env.h"

class QHBoxLayout;

namespace varbo {

// The row of the two buttons.
QHBoxLayout* makeImportExportRow(const PageEnv& env);

// The import summary of the file at `path`, over the main window; planning starts at once.
void openImportSummary(const PageEnv& env, const QString& path);

// Writes every book to `path` (JSON when it ends in ".json", CSV otherwise) off the GUI thread and
// says how it went in a message box.
void exportBooks(const PageEnv& env, const QString& path);

}  // namespace varbo
