#pragma once
// The one door from other threads into the widgets: only the GUI thread touches a widget, and every
// other thread posts a task to it. Tasks carry values (ids, copies, QPointers), never raw pointers
// that the GUI thread may delete in the meantime.

#include <QObject>
#include <deque>
#include <functional>
#include <memory>

#include "util/mutex.h"

namespace varbo {

class GuiTaskReceiver;

class GuiThread {
 public:
  // Made on the GUI thread, after the QApplication.
  GuiThread();
  // GUI thread. Stops posting; tasks still queued are dropped.
  ~GuiThread();
  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;

  // Any thread: queues `task` to run on the GUI thread, after the tasks queued before it. Returns at
  // once. Dropped once close() has run.
  void post(std::function<void()> task) const EXCLUDES(lock_);
  // Any thread: runs `task` now when called on the GUI thread, otherwise posts it.
  void run(std::function<void()> task) const;
  bool onGuiThread() const;
  // GUI thread: from now on posts are dropped. Idempotent.
  void close() EXCLUDES(lock_);

 private:
  friend class GuiTaskReceiver;
  // GUI thread: runs the tasks queued so far, in order, without the lock.
  void drain() EXCLUDES(lock_);

  mutable Mutex lock_;
  // Held so that no post can race with its deletion.
  std::unique_ptr<GuiTaskReceiver> receiver_ GUARDED_BY(lock_);
  // The tasks live in our own queue, handed over under our own lock, rather than inside Qt's event
  // objects: one queued wake-up serves every task posted before it runs.
  mutable std::deque<std::function<void()>> tasks_ GUARDED_BY(lock_);
  mutable bool wakeUpQueued_ GUARDED_BY(lock_) = false;
  Qt::HANDLE guiThreadId_;
};

}  // namespace varbo
