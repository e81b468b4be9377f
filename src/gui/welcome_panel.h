#pragma once
// What the primary pane shows while the catalogue holds no book: a welcome with the two ways to fill
// it, adding a book or importing a spreadsheet, and how a computer that joined another collection
// gets its books. GUI thread.

#include <functional>

#include "gui/primary_pane.h"
#include "logger/logger.h"

namespace varbo {

class Theme;

// `addBook` and `importBooks` run on the GUI thread when their buttons are pressed. Logs "Loaded
// welcome page" once shown.
Page buildWelcomePage(const Theme& theme, Logger& guiLogger, std::function<void()> addBook,
                      std::function<void()> importBooks);

}  // namespace varbo
