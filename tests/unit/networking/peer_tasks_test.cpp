// The node's task threads: a stop that has waited for them finds everything they held released.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "networking/peer_tasks.h"

namespace varbo {
namespace {

using namespace std::chrono_literals;

// Held by a task; slow to let go, as a host closing its connections is.
struct SlowToRelease {
  std::atomic<bool>& released;
  ~SlowToRelease() {
    std::this_thread::sleep_for(200ms);
    released = true;
  }
};

TEST(PeerTasks, WaitingForTheTasksWaitsForWhatTheyHeld) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closeAndWait" : "waitIdle");
    auto tasks = std::make_shared<PeerTasks>();
    std::atomic<bool> released{false};
    auto held = std::make_shared<SlowToRelease>(released);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(tasks->spawn(tasks, [held = std::move(held), &ran] { ran = true; }));
    if (closing) {
      tasks->closeAndWait();
      EXPECT_FALSE(tasks->spawn(tasks, [] {}));
    } else {
      ASSERT_TRUE(tasks->waitIdle(std::chrono::steady_clock::now() + 30s));
    }
    EXPECT_TRUE(ran);
    EXPECT_TRUE(released);
  }
}

}  // namespace
}  // namespace varbo
