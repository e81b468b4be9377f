/*
 * Builds pages of one fixed text with a hook that does nothing. The log line sits in the `shown`
 * callback, so it is written after the page is placed, not when built.
 */
#include "gui/pages/simple_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/pages/controls.h"
#include "gui/theme.h"

namespace varbo {

Page buildNothingOpenPage(const Theme& theme, Logger& guiLogger) {
  return Page{makePageLabel(theme, QStringLiteral("Nothing open yet.")), [](SubsystemChange) {},
              [&guiLogger] { guiLogger.log("Loaded nothing open page"); }};
}

Page buildNotFoundPage(const Theme& theme, Logger& guiLogger) {
  return Page{makePageLabel(theme, QStringLiteral("Not found.")), [](SubsystemChange) {},
              [&guiLogger] { guiLogger.log("Loaded not found page"); }};
}

}  // namespace varbo
