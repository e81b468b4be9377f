#pragma once
// A pool of threads that grows when every worker is busy, so tasks that block on a lock never starve
// the others; it keeps its peak size, which the number of handlers blocked at once bounds. drain() waits for every submitted task and joins every
// thread: nothing runs after the objects its tasks touch are destroyed.
//
// The system may refuse a new thread. submit() never fails for that: the task stays queued for a
// worker that finishes its task, for the next thread that does start, or, when no worker exists at
// all, for the thread that waits in waitIdle() or drain().

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/result.h"

namespace varbo {

class Executor {
 public:
  Executor() = default;
  ~Executor() { drain(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Receives the error of the first refused thread start after a successful one, on a thread that
  // holds no lock of the executor or of whoever submitted (the next worker to take a task, or the
  // waiting thread), so it may log, and the log may submit again. Set before the first submit.
  void onStartFailure(std::function<void(const Error&)> report) { report_ = std::move(report); }

  // Any thread. After drain() began, tasks are dropped.
  void submit(std::function<void()> task);
  // Waits until every submitted task has run, then joins the workers. Not from inside a task.
  void drain();
  // Waits until the queue is empty and no task runs; the pool stays usable. For tests.
  void waitIdle();
  // How many thread starts the system refused.
  size_t refusedStarts() const {
    std::lock_guard lock(mutex_);
    return refusedStarts_;
  }

 private:
  void work();
  // Waits for the queue to empty, running queued tasks itself while no worker exists.
  void waitIdleLocked(std::unique_lock<std::mutex>& lock);
  // Takes the first queued task and runs it with `lock` released; `lock` is held again after.
  void runFront(std::unique_lock<std::mutex>& lock);
  // Called with the lock held; returns the refusal to report once the lock is released.
  std::optional<Error> takeUnreported();
  void report(std::optional<Error> error);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idleWorkers_ = 0;
  size_t running_ = 0;
  bool draining_ = false;
  size_t refusedStarts_ = 0;
  // Set at the first refusal after a successful start; reported once, so a log line written about
  // it (which submits again, and may be refused again) cannot start an endless chain of lines.
  bool refusing_ = false;
  std::optional<Error> unreported_;
  std::function<void(const Error&)> report_;
};

}  // namespace varbo
