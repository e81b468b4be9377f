#include "gui/gui_thread.h"

#include <QMetaObject>
#include <QThread>

namespace varbo {

GuiThread::GuiThread() : receiver_(std::make_unique<QObject>()), guiThreadId_(QThread::currentThreadId()) {}

GuiThread::~GuiThread() { close(); }

void GuiThread::post(std::function<void()> task) const {
  LockGuard lock(lock_);
  if (!receiver_) return;
  QMetaObject::invokeMethod(receiver_.get(), std::move(task), Qt::QueuedConnection);
}

void GuiThread::run(std::function<void()> task) const {
  if (onGuiThread()) {
    task();
  } else {
    post(std::move(task));
  }
}

bool GuiThread::onGuiThread() const { return QThread::currentThreadId() == guiThreadId_; }

void GuiThread::close() {
  std::unique_ptr<QObject> receiver;
  {
    LockGuard lock(lock_);
    receiver = std::move(receiver_);
  }
  // Deleting the receiver discards the tasks still queued for it.
}

}  // namespace varbo
