#pragma once
// The small widgets every page is made of, each with the accessible name a screen reader announces.
// GUI thread only.

#include <QHash>
#include <QLabel>
#include <QString>
#include <QStyledItemDelegate>
#include <initializer_list>

class QFormLayout;
class QHBoxLayout;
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

// A value a person reads, and may select and copy with the mouse: plain text, wrapped at word
// boundaries and, where one word is wider than the line (a key in hexadecimal, a path, a peer ID),
// inside that word, so it is always shown whole at any width. text() is the value itself.
class ValueLabel : public QLabel {
 public:
  explicit ValueLabel(const QString& text = QString(), QWidget* parent = nullptr);
  // Sets the text and the accessible name together.
  void setValue(const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void wrapAnywhere() const;
};

// Cells of a list or table cut to their column's width with an ellipsis where each column says
// (the end by default; the middle keeps both ends of a key), and a tooltip of the whole text (the
// cell's ToolTipRole, else its text) only where a cell is cut.
class ElidingDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void setElideMode(int column, Qt::TextElideMode mode) { modes_.insert(column, mode); }
  // Whether the cell's text does not fit its width as the view shows it now.
  bool isCut(const QAbstractItemView* view, const QModelIndex& index) const;

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  QHash<int, Qt::TextElideMode> modes_;
};

// A page's heading in the larger face: wrapped, selectable, never wider than the page.
ValueLabel* makeHeading(const Theme& theme, const QString& text, const char* sizeName = "headingText");
// A form row's label: right-aligned, its text at the top of the row, on the first line of a value
// that wraps onto several.
QLabel* makeFormLabel(const QString& text);
// The form the pages show their rows in: labels right-aligned at the top of their row, the values
// taking all the width the page has.
QFormLayout* makeForm();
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
