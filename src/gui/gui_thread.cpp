#include "gui/gui_thread.h"

#include <QMetaObject>
#include <QThread>

namespace varbo {

// Lives on the GUI thread; Qt's queue carries only the wake-up call to it, never our data.
class GuiTaskReceiver : public QObject {
  Q_OBJECT

 public:
  explicit GuiTaskReceiver(GuiThread& owner) : owner_(owner) {}

 public slots:
  void drain() { owner_.drain(); }

 private:
  GuiThread& owner_;
};

GuiThread::GuiThread() : receiver_(std::make_unique<GuiTaskReceiver>(*this)), guiThreadId_(QThread::currentThreadId()) {}

GuiThread::~GuiThread() { close(); }

void GuiThread::post(std::function<void()> task) const {
  LockGuard lock(lock_);
  if (!receiver_) return;
  tasks_.push_back(std::move(task));
  if (!wakeUpQueued_) {
    wakeUpQueued_ = true;
    QMetaObject::invokeMethod(receiver_.get(), "drain", Qt::QueuedConnection);
  }
}

void GuiThread::run(std::function<void()> task) const {
  if (onGuiThread()) {
    task();
  } else {
    post(std::move(task));
  }
}

bool GuiThread::onGuiThread() const { return QThread::currentThreadId() == guiThreadId_; }

void GuiThread::drain() {
  std::deque<std::function<void()>> tasks;
  {
    LockGuard lock(lock_);
    tasks.swap(tasks_);
    wakeUpQueued_ = false;
  }
  for (auto& task : tasks) {
    // A task may close the door (the window going away); the rest are then dropped like any other
    // post after close().
    {
      LockGuard lock(lock_);
      if (!receiver_) return;
    }
    task();
  }
}

void GuiThread::close() {
  std::unique_ptr<GuiTaskReceiver> receiver;
  std::deque<std::function<void()>> dropped;
  {
    LockGuard lock(lock_);
    receiver = std::move(receiver_);
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: a task's captures may post again on destruction.
  // Deleting the receiver also discards its queued wake-up.
}

}  // namespace varbo

#include "gui_thread.moc"
