#include "gui/pages/controls.h"

#include <QAbstractItemView>
#include <QFormLayout>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTextOption>
#include <QToolTip>
#include <algorithm>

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

ValueLabel::ValueLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setValue(text);
}

void ValueLabel::setValue(const QString& text) {
  setText(text);
  setAccessibleName(text);
}

// QLabel wraps only at word boundaries, so one long word would set the label's smallest width and
// widen the whole page. A selectable label lays its text out in a document of its own, which QLabel
// resets to word wrapping whenever the text or the font changed; asking for a height lets it do so
// first, and the wrap mode then set holds until the next such change. Should the document ever be
// gone, the label simply wraps at word boundaries.
void ValueLabel::wrapAnywhere() const {
  (void)QLabel::heightForWidth(qMax(1, width()));
  auto* document = findChild<QTextDocument*>();
  if (document == nullptr) return;
  QTextOption option = document->defaultTextOption();
  if (option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere) return;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document->setDefaultTextOption(option);
}

QSize ValueLabel::sizeHint() const {
  wrapAnywhere();
  return QLabel::sizeHint();
}

QSize ValueLabel::minimumSizeHint() const {
  wrapAnywhere();
  QSize hint = QLabel::minimumSizeHint();
  // Wrapping inside words, any width shows the text whole; a few characters a line is the least
  // that still reads. QLabel's own answer is its longest word.
  QMargins margins = contentsMargins();
  int narrow = fontMetrics().averageCharWidth() * 6 + 2 * margin() + margins.left() + margins.right();
  return QSize(std::min(hint.width(), narrow), hint.height());
}

int ValueLabel::heightForWidth(int width) const {
  wrapAnywhere();
  return QLabel::heightForWidth(width);
}

void ValueLabel::paintEvent(QPaintEvent* event) {
  wrapAnywhere();
  QLabel::paintEvent(event);
}

void ElidingDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->textElideMode = modes_.value(index.column(), Qt::ElideRight);
}

bool ElidingDelegate::isCut(const QAbstractItemView* view, const QModelIndex& index) const {
  QStyleOptionViewItem option;
  option.initFrom(view->viewport());
  option.rect = view->visualRect(index);
  option.widget = view;
  initStyleOption(&option, index);
  if (!(option.features & QStyleOptionViewItem::HasDisplay)) return false;
  const QStyle* style = view->style();
  QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
  // The style keeps this margin on either side of a cell's text.
  int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
  int room = textRect.width() - 2 * margin;
  return option.fontMetrics.horizontalAdvance(option.text) > room;
}

bool ElidingDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip || view == nullptr || !index.isValid()) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  if (!isCut(view, index)) {
    QToolTip::hideText();
    return true;
  }
  QString whole = index.data(Qt::ToolTipRole).toString();
  if (whole.isEmpty()) whole = index.data(Qt::DisplayRole).toString();
  QToolTip::showText(event->globalPos(), whole, view->viewport(), view->visualRect(index));
  return true;
}

ValueLabel* makeHeading(const Theme& theme, const QString& text, const char* sizeName) {
  auto* heading = new ValueLabel(text);
  QFont font = heading->font();
  font.setPixelSize(static_cast<int>(theme.Size(sizeName)));
  heading->setFont(font);
  return heading;
}

QLabel* makeFormLabel(const QString& text) {
  QLabel* label = makeLabel(text);
  // QFormLayout centres a label on up to the first two lines of a tall field; the text belongs on the first.
  label->setAlignment(Qt::AlignRight | Qt::AlignTop);
  return label;
}

QFormLayout* makeForm() {
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::DontWrapRows);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
  form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
  return form;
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
