#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/program.h"

namespace varbo {
namespace {

using namespace std::chrono_literals;

TEST(SubsystemChangeTest, BitsAndIs) {
  EXPECT_EQ((SCBootstrapped | SCTransactions | SCSettings).bits, 7);
  EXPECT_EQ((SCTransactions | SCState).bits, 18);
  EXPECT_EQ(SCSearch.bits, 8);
  EXPECT_EQ(SCLog.bits, 32);
  SubsystemChange eighteen = SCTransactions | SCState;
  EXPECT_TRUE(eighteen.Is(SCState));
  EXPECT_TRUE(eighteen.Is(SCTransactions));
  EXPECT_FALSE(eighteen.Is(SCSearch));
  EXPECT_FALSE(SubsystemChange{}.Is(SCLog));
}

TEST(ProgramTest, UpdateRunsEveryHandlerConcurrentlyOffTheCallersThread) {
  Program program;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<uint8_t> seen;
  std::atomic<bool> onCaller{false};
  auto caller = std::this_thread::get_id();
  auto handler = [&](SubsystemChange change) {
    if (std::this_thread::get_id() == caller) onCaller = true;
    std::unique_lock lock(m);
    seen.push_back(change.bits);
    ++started;
    cv.notify_all();
    // Only ends if all five run side by side.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 5; }));
  };
  for (auto slot : {Program::GUI, Program::NETWORKING, Program::TRANSACTIONS, Program::SETTINGS, Program::SEARCH}) {
    program.setHandler(slot, handler);
  }
  program.update(SCTransactions | SCState);
  program.waitForHandlers();
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(seen, std::vector<uint8_t>(5, 18));
}

TEST(ProgramTest, UpdateReturnsWhileAHandlerNeedsALockTheCallerHolds) {
  Program program;
  std::mutex ledgerLock;
  std::atomic<bool> handled{false};
  program.setHandler(Program::TRANSACTIONS, [&](SubsystemChange) {
    std::lock_guard lock(ledgerLock);
    handled = true;
  });
  {
    std::lock_guard lock(ledgerLock);
    program.update(SCTransactions);
    EXPECT_FALSE(handled);
  }
  program.waitForHandlers();
  EXPECT_TRUE(handled);
}

}  // namespace
}  // namespace varbo
