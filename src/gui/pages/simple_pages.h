#pragma once
// The pages that show one text and ignore every change: nothing open and not found, and a
// placeholder for pages that are not part of this build. GUI thread.

#include <QString>

#include "gui/primary_pane.h"
#include "logger/logger.h"

namespace varbo {

class Theme;

// "Nothing open yet."; logs "Loaded nothing open page" once shown.
Page buildNothingOpenPage(const Theme& theme, Logger& guiLogger);
// "Not found."; logs "Loaded not found page" once shown.
Page buildNotFoundPage(const Theme& theme, Logger& guiLogger);

}  // namespace varbo
