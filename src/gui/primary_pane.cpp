#include "gui/primary_pane.h"

#include <QLabel>
#include <QLayoutItem>
#include <QVBoxLayout>

namespace varbo {

PrimaryPane::PrimaryPane(const GuiThread& gui) : gui_(gui), pane_(new QWidget), primaryPaneHook([](SubsystemChange) {}) {
  pane_->setObjectName(QStringLiteral("primaryPane"));
  pane_->setAccessibleName(QStringLiteral("Primary Pane"));
  auto* layout = new QVBoxLayout(pane_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(QStringLiteral("You should never see this!")));
}

PrimaryPane::~PrimaryPane() {
  // Hooks still running may post to the pages; GuiThread drops those posts once closed, and the
  // executor waits for the hooks themselves.
  hooks_.drain();
}

void PrimaryPane::setPrimaryPane(QWidget* object, UpdateHook hook) {
  LockGuard lock(primaryPaneLock);
  QLayout* layout = pane_->layout();
  if (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      // Out of the pane at once, so it holds only the new page; deleted later because the old page
      // may be the one whose button asked for the new page.
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
    }
    delete item;
  }
  layout->addWidget(object);
  primaryPaneHook = std::move(hook);
  object->show();
  pane_->updateGeometry();
  pane_->update();
}

void PrimaryPane::setPage(std::function<Page()> build) {
  gui_.run([this, build = std::move(build)] {
    Page page = build();
    setPrimaryPane(page.widget, std::move(page.hook));
    if (page.shown) page.shown();
  });
}

void PrimaryPane::notify(SubsystemChange change) {
  LockGuard lock(primaryPaneLock);
  hooks_.submit([hook = primaryPaneHook, change] {
    if (hook) hook(change);
  });
}

QWidget* PrimaryPane::currentPage() const {
  QLayoutItem* item = pane_->layout()->itemAt(0);
  return item ? item->widget() : nullptr;
}

int PrimaryPane::objectCount() const { return pane_->layout()->count(); }

}  // namespace varbo
