#include "util/executor.h"

#include "util/thread_start.h"

namespace varbo {

void Executor::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (draining_) return;
  queue_.push_back(std::move(task));
  if (idleWorkers_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  auto thread = startThread([this] { work(); });
  if (thread) {
    threads_.push_back(std::move(*thread));
    refusing_ = false;
    return;
  }
  // The task stays queued; see the class comment for who runs it.
  ++refusedStarts_;
  if (!refusing_) {
    refusing_ = true;
    unreported_ = thread.error();
  }
  wake_.notify_one();
}

std::optional<Error> Executor::takeUnreported() {
  std::optional<Error> error;
  error.swap(unreported_);
  return error;
}

void Executor::report(std::optional<Error> error) {
  if (error && report_) report_(*error);
}

void Executor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty()) {
      if (draining_) return;
      ++idleWorkers_;
      wake_.wait(lock, [&] { return !queue_.empty() || draining_; });
      --idleWorkers_;
    }
    runFront(lock);
  }
}

void Executor::runFront(std::unique_lock<std::mutex>& lock) {
  auto task = std::move(queue_.front());
  queue_.pop_front();
  ++running_;
  std::optional<Error> refusal = takeUnreported();
  lock.unlock();
  report(std::move(refusal));
  task();
  task = nullptr;
  lock.lock();
  --running_;
  if (queue_.empty() && running_ == 0) idle_.notify_all();
}

void Executor::waitIdleLocked(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (queue_.empty() && running_ == 0) return;
    if (threads_.empty() && !queue_.empty()) {
      // No worker could ever be started: the waiting thread, which holds no lock, does the work.
      runFront(lock);
      continue;
    }
    idle_.wait(lock);
  }
}

void Executor::waitIdle() {
  std::unique_lock lock(mutex_);
  waitIdleLocked(lock);
}

void Executor::drain() {
  std::vector<std::thread> threads;
  std::optional<Error> refusal;
  {
    std::unique_lock lock(mutex_);
    // Tasks already queued still run: a handler announced before shutdown must not be lost
    // halfway, and a file write it started must finish.
    waitIdleLocked(lock);
    draining_ = true;
    wake_.notify_all();
    threads.swap(threads_);
    refusal = takeUnreported();
  }
  report(std::move(refusal));
  for (auto& t : threads) t.join();
}

}  // namespace varbo
