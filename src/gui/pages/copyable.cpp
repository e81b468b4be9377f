#include "gui/pages/copyable.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

namespace varbo {

QWidget* makeCopyable(QLabel* body, const QString& what) {
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* copy = new QPushButton(QStringLiteral("Copy"));
  copy->setAccessibleName(what.isEmpty() ? QStringLiteral("Copy") : QStringLiteral("Copy %1").arg(what));
  // As wide as its longer text, so that the row does not shift while it says "Copied".
  copy->setText(COPIED_TEXT);
  int copiedWidth = copy->sizeHint().width();
  copy->setText(QStringLiteral("Copy"));
  copy->setMinimumWidth(std::max(copiedWidth, copy->sizeHint().width()));
  auto* restore = new QTimer(copy);
  restore->setSingleShot(true);
  restore->setInterval(COPIED_FEEDBACK);
  QObject::connect(restore, &QTimer::timeout, copy, [copy] {
    copy->setText(QStringLiteral("Copy"));
    copy->setAccessibleDescription(QString());
  });
  // Read when pressed, so a label updated since copies its current value.
  QObject::connect(copy, &QPushButton::clicked, body, [body, copy, restore] {
    QGuiApplication::clipboard()->setText(body->text());
    // The name stays, so the button is found by it at any moment; the description says what happened.
    copy->setText(COPIED_TEXT);
    copy->setAccessibleDescription(QStringLiteral("Copied to the clipboard"));
    restore->start();
  });
  layout->addWidget(body, 1);
  layout->addWidget(copy, 0, Qt::AlignRight | Qt::AlignTop);
  return row;
}

void setLabelText(QLabel* label, const QString& text) {
  label->setText(text);
  label->setAccessibleName(text);
}

}  // namespace varbo
