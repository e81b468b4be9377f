/*
 * Checks that tasks handed over by worker threads run on the thread that made the GuiThread, in
 * each sender's order, and that closing drops those still waiting. Queued tasks run only when Qt's
 * event loop turns, so the tests turn it themselves with qWaitFor or processEvents.
 */
#include "gui/gui_thread.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QThread>
#include <thread>
#include <vector>

namespace varbo {
namespace {

TEST(GuiThreadTest, PostsFromManyThreadsRunOnTheGuiThreadInEachThreadsOrder) {
  GuiThread gui;
  constexpr int THREADS = 4;
  constexpr int TASKS = 200;
  Qt::HANDLE guiId = QThread::currentThreadId();
  std::vector<std::vector<int>> seen(THREADS);  // touched on the GUI thread only
  int offGuiThread = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(gui.onGuiThread());
      for (int i = 0; i < TASKS; ++i) {
        gui.run([&, t, i] {
          if (QThread::currentThreadId() != guiId) ++offGuiThread;
          seen[t].push_back(i);
        });
      }
    });
  }
  // The GUI thread blocks here without handling events, so `run` must queue its task and return;
  // waiting for the task would deadlock.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        size_t total = 0;
        for (auto& s : seen) total += s.size();
        return total == THREADS * TASKS;
      },
      10000));
  EXPECT_EQ(offGuiThread, 0);
  for (auto& s : seen) {
    for (int i = 0; i < TASKS; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(GuiThreadTest, RunOnTheGuiThreadIsImmediateAndPostsAfterCloseAreDropped) {
  GuiThread gui;
  EXPECT_TRUE(gui.onGuiThread());
  bool ran = false;
  gui.run([&] { ran = true; });
  EXPECT_TRUE(ran);

  int queued = 0;
  std::thread([&] { gui.post([&] { ++queued; }); }).join();
  gui.close();
  // One task is queued before the close and one after; neither may run.
  std::thread([&] { gui.post([&] { ++queued; }); }).join();
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(queued, 0);
}

}  // namespace
}  // namespace varbo
