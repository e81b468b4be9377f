#include "gui/pages/controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/theme.h"

namespace varbo {

QPushButton* makeButton(const QString& text, const QString& accessibleName) {
  auto* button = new QPushButton(text);
  button->setAccessibleName(accessibleName.isEmpty() ? text : accessibleName);
  return button;
}

QHBoxLayout* makeButtonRow(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  for (QPushButton* button : buttons) row->addWidget(button);
  row->addStretch();
  return row;
}

QLabel* makeLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setAccessibleName(text);
  return label;
}

QLabel* makePageLabel(const Theme& theme, const QString& text) {
  QLabel* label = makeLabel(text);
  // A one-label page reads from the top left, like every other page.
  label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  label->setMargin(static_cast<int>(theme.Size("padding")) * 2);
  return label;
}

QString withoutLineBreaks(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

void replaceLineBreaks(QLineEdit* entry) {
  QObject::connect(entry, &QLineEdit::textChanged, entry, [entry](const QString& text) {
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) return;
    int cursor = entry->cursorPosition();
    // A CR LF pair shrinks to one character; keep the cursor where the user left it.
    cursor -= static_cast<int>(text.left(cursor).count(QStringLiteral("\r\n")));
    entry->setText(withoutLineBreaks(text));
    entry->setCursorPosition(cursor);
  });
}

QLineEdit* makeEntry(const QString& accessibleName) {
  auto* entry = new QLineEdit;
  entry->setAccessibleName(accessibleName);
  replaceLineBreaks(entry);
  return entry;
}

}  // namespace varbo
