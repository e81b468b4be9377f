#include "util/executor.h"

namespace varbo {
void Executor::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (draining_) return;
  queue_.push_back(std::move(task));
  if (idleWorkers_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  threads_.emplace_back([this] { work(); });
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
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

void Executor::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void Executor::drain() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    // Tasks already queued still run: a handler announced before shutdown must not be lost
    // halfway, and a file write it started must finish.
    idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    draining_ = true;
    wake_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace varbo
