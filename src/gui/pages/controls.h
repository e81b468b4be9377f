#pragma once
// The small widgets every page is made of, each with the accessible name a screen reader announces.
// GUI thread only.

#include <QString>
#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace varbo {

class Theme;

// A button reading `text`; a screen reader announces `accessibleName` (what the button does) when one
// is given, otherwise the text.
QPushButton* makeButton(const QString& text, const QString& accessibleName = QString());
// The buttons side by side at the left of a row, in the order given.
QHBoxLayout* makeButtonRow(std::initializer_list<QPushButton*> buttons);
QLabel* makeLabel(const QString& text);
// A one-label page's text, read from the top left with the page margin.
QLabel* makePageLabel(const Theme& theme, const QString& text);
// A single-line entry named `accessibleName`. A line feed or carriage return that reaches it (pasted,
// or set from outside) becomes a space: a field holding a line feed could never be stored.
QLineEdit* makeEntry(const QString& accessibleName);
// The same rule for an entry made elsewhere.
void replaceLineBreaks(QLineEdit* entry);
// Turns every line break of `text` into a space (a CR LF pair into one space).
QString withoutLineBreaks(QString text);

}  // namespace varbo
