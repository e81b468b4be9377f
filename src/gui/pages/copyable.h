#pragma once
// Value rows that a user may copy elsewhere: a word-wrapped label with a "Copy" button at its right
// edge. GUI thread only.

#include <QString>
#include <chrono>

class QLabel;
class QWidget;

namespace varbo {

// What a "Copy" button says for a moment after it copied, and for how long.
inline const QString COPIED_TEXT = QStringLiteral("Copied");
inline constexpr std::chrono::milliseconds COPIED_FEEDBACK{1500};

// A row of `body` (word-wrapped) and a "Copy" button that puts the label's text of the moment on
// the clipboard, then reads "Copied" for COPIED_FEEDBACK (its accessible name stays "Copy ..."). `what` names the value for the button's accessible name ("Copy Root Key"); empty
// leaves it "Copy". The row takes ownership of `body`.
QWidget* makeCopyable(QLabel* body, const QString& what = QString());

// Sets a label's text and its accessible name together, so a screen reader never reads a stale value.
void setLabelText(QLabel* label, const QString& text);

}  // namespace varbo
