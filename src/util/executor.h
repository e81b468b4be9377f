#pragma once
// A pool of threads that grows when every worker is busy, so tasks that block on a lock never starve
// the others; it keeps its peak size, which the number of handlers blocked at once bounds. drain() waits for every submitted task and joins every
// thread: nothing runs after the objects its tasks touch are destroyed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varbo {

class Executor {
 public:
  Executor() = default;
  ~Executor() { drain(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Any thread. After drain() began, tasks are dropped.
  void submit(std::function<void()> task);
  // Waits until every submitted task has run, then joins the workers. Not from inside a task.
  void drain();
  // Waits until the queue is empty and no task runs; the pool stays usable. For tests.
  void waitIdle();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idleWorkers_ = 0;
  size_t running_ = 0;
  bool draining_ = false;
};

}  // namespace varbo
