#pragma once
// The threads a node's sync work runs on (passes, dials, exchanges): detached, and counted, so that
// stopping the node waits until every one has ended. Each thread owns a reference to the count, so
// the count outlives whichever of them ends last.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "util/thread_start.h"

namespace varbo {

struct PeerTasks {
  std::mutex mutex;
  std::condition_variable done;
  size_t running = 0;
  bool closed = false;

  template <class F>
  bool spawn(std::shared_ptr<PeerTasks> self, F task) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      ++running;
    }
    auto thread = startThread([self, task = std::move(task)]() mutable {
      {
        // What the task holds (a host, the node's objects) goes before the count does: a stop
        // that has seen the count reach zero must not have that released after it, on this thread.
        F run = std::move(task);
        run();
      }
      std::lock_guard lock(self->mutex);
      if (--self->running == 0) self->done.notify_all();
    });
    if (!thread) {
      // Refused by the system: as if the node were stopping, the caller skips this task.
      std::lock_guard lock(mutex);
      if (--running == 0) done.notify_all();
      return false;
    }
    thread->detach();
    return true;
  }
  bool waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return done.wait_until(lock, deadline, [&] { return running == 0; });
  }
  void closeAndWait() {
    std::unique_lock lock(mutex);
    closed = true;
    done.wait(lock, [&] { return running == 0; });
  }
};

}  // namespace varbo
