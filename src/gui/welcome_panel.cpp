/*
 * Builds the page for an empty catalogue: a heading, two paragraphs and a row of two buttons,
 * stacked in one column. The buttons only run the callbacks passed in. The text is fixed, so the
 * page's change handler does nothing.
 */
#include "gui/welcome_panel.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/pages/controls.h"
#include "gui/theme.h"

namespace varbo {
namespace {

// Sentences are easier to read in a column than across a wide pane.
constexpr int TEXT_WIDTH_EMS = 34;

QLabel* makeParagraph(const QString& text, int width) {
  QLabel* label = makeLabel(text);
  label->setWordWrap(true);
  label->setMaximumWidth(width);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

Page buildWelcomePage(const Theme& theme, Logger& guiLogger, std::function<void()> addBook,
                      std::function<void()> importBooks) {
  auto* page = new QWidget;
  page->setAccessibleName(QStringLiteral("Welcome"));
  auto* box = new QVBoxLayout(page);
  int margin = static_cast<int>(theme.Size("padding") * 4);
  box->setContentsMargins(margin, margin, margin, margin);
  // Measured in the page's own font, so the column grows with the text: an M 14 pixels wide gives
  // 14 * 34 = 476.
  const int width = page->fontMetrics().horizontalAdvance(QLatin1Char('M')) * TEXT_WIDTH_EMS;

  QLabel* heading = makeLabel(QStringLiteral("Welcome to V.A.R.B.O."));
  QFont headingFont = theme.qtFont(TextStyle{true, false, false});
  // pixelSize() is -1 for a font sized in points. qtFont() sets pixels, so the heading gets 26
  // here; the other branch scales points instead.
  if (headingFont.pixelSize() > 0) {
    headingFont.setPixelSize(static_cast<int>(theme.Size("headingText")));
  } else {
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.5);
  }
  heading->setFont(headingFont);
  box->addWidget(heading);
  box->addWidget(makeParagraph(
      QStringLiteral("The catalogue has no books yet. Add the first one by hand, or import a spreadsheet "
                     "of books (CSV or JSON) to start with many."),
      width));
  QPushButton* add = makeButton(QStringLiteral("Add Book"), QStringLiteral("Add Book"));
  QPushButton* import = makeButton(QStringLiteral("Import…"), QStringLiteral("Import Books"));
  // With `page` as context the connection ends when the page is destroyed; the callback is copied
  // into the lambda.
  QObject::connect(add, &QPushButton::clicked, page, [addBook] { addBook(); });
  QObject::connect(import, &QPushButton::clicked, page, [importBooks] { importBooks(); });
  box->addLayout(makeButtonRow({add, import}));
  box->addSpacing(margin);
  box->addWidget(makeParagraph(
      QStringLiteral("If this computer joined a collection that another computer keeps, its books arrive by "
                     "themselves once an administrator there adds this computer's public key (Information, "
                     "My Public Key) under Settings, Users."),
      width));
  box->addStretch(1);
  // The logger is captured by reference, so it has to outlive the page.
  return Page{page, [](SubsystemChange) {}, [&guiLogger] { guiLogger.log("Loaded welcome page"); }};
}

}  // namespace varbo
