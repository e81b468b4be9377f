#include "gui/pages/copyable.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace varbo {

QWidget* makeCopyable(QLabel* body, const QString& what) {
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* copy = new QPushButton(QStringLiteral("Copy"));
  copy->setAccessibleName(what.isEmpty() ? QStringLiteral("Copy") : QStringLiteral("Copy %1").arg(what));
  // Read when pressed, so a label updated since copies its current value.
  QObject::connect(copy, &QPushButton::clicked, body, [body] { QGuiApplication::clipboard()->setText(body->text()); });
  layout->addWidget(body, 1);
  layout->addWidget(copy, 0, Qt::AlignRight | Qt::AlignTop);
  return row;
}

void setLabelText(QLabel* label, const QString& text) {
  label->setText(text);
  label->setAccessibleName(text);
}

}  // namespace varbo
