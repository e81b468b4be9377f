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

Page buildPlaceholderPage(const Theme& theme, const QString& title, const QString& detail) {
  auto* page = new QWidget;
  page->setAccessibleName(title);
  auto* box = new QVBoxLayout(page);
  QLabel* heading = makeLabel(title);
  QFont font = heading->font();
  font.setPixelSize(static_cast<int>(theme.Size("headingText")));
  heading->setFont(font);
  box->addWidget(heading);
  QLabel* body = makeLabel(detail);
  body->setWordWrap(true);
  box->addWidget(body);
  box->addStretch();
  return Page{page, [](SubsystemChange) {}, {}};
}

}  // namespace varbo
