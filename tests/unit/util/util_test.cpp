/*
 * Tests the helpers for durations, hexadecimal text, files, the instance lock, the executor and
 * thread priorities. The file and lock tests work on the real file system, each in a new folder
 * under /tmp that is removed afterwards. The executor and priority tests start real threads and
 * order them with promises, condition variables and joins. Two settings belong to no object and so
 * reach beyond one test, the refusal of thread starts and the lowering of background threads; a
 * test that changes one sets it back before it ends.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "util/atomic_file.h"
#include "util/duration.h"
#include "util/executor.h"
#include "util/thread_start.h"
#include "util/hex.h"
#include "util/instance_lock.h"

namespace varbo {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* text;
};

class DurationForm : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationForm, MatchesShortForm) { EXPECT_EQ(formatDuration(GetParam().d), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, DurationForm,
                         testing::Values(DurationCase{0ns, "0s"}, DurationCase{12ns, "12ns"},
                                         DurationCase{950us, "950µs"}, DurationCase{1500ns, "1.5µs"},
                                         DurationCase{85400us, "85.4ms"}, DurationCase{1ms, "1ms"},
                                         DurationCase{1203ms, "1.203s"}, DurationCase{120500ms, "2m0.5s"},
                                         DurationCase{3600s, "1h0m0s"}, DurationCase{3661s + 1ns, "1h1m1.000000001s"},
                                         DurationCase{999999999ns, "999.999999ms"}, DurationCase{1s, "1s"},
                                         DurationCase{-1500ms, "-1.5s"}));

TEST(Hex, RoundTripAndErrors) {
  std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(toHex(bytes), "007fabff");
  std::string line = "S ";
  // Adds to the text already in the line instead of replacing it.
  appendHex(line, bytes);
  EXPECT_EQ(line, "S 007fabff");
  EXPECT_EQ(fromHex("007FABff").value(), bytes);
  EXPECT_EQ(fromHex("0g").error().text(), "Invalid hexadecimal digit 'g'.");
  EXPECT_EQ(fromHex("abc").error().text(), "Odd length hexadecimal text.");
  EXPECT_TRUE(fromHex("").value().empty());
  uint8_t two[2];
  // The target must be filled exactly: six digits make three bytes, and there is room for two.
  EXPECT_FALSE(fromHexInto("abcdef", two));
  EXPECT_EQ(fromHexInto("abcdef", two).error().text(), "Hexadecimal text has the wrong length.");
  // Three characters are also the wrong length for two bytes, yet the bad byte is what gets
  // reported. As it cannot be printed, it is named by its number and not shown in quotes.
  EXPECT_EQ(fromHexInto("ab\x01", two).error().text(), "Invalid hexadecimal byte 0x01.");
}

// Every byte value, in the high and the low place of a pair, against the digits as written.
TEST(Hex, EveryByteDecodesAsItsDigitOrIsRefused) {
  const std::string digits = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up are negative here, which would expose a decoder that
    // indexes a table with a plain char.
    const char c = static_cast<char>(b);
    size_t value = digits.find(c);
    if (value == std::string::npos) value = upper.find(c);
    // Braces make a list of characters, so the first two texts are two characters long;
    // parentheses would read the first argument as a count. The third text moves the byte into a
    // second pair.
    for (const std::string& text : {std::string{c, '7'}, std::string{'7', c}, std::string("00") + c + '7'}) {
      std::vector<uint8_t> out(text.size() / 2);
      auto decoded = fromHexInto(text, out);
      SCOPED_TRACE("byte " + std::to_string(b) + " in '" + text + "'");
      if (value == std::string::npos) {
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().text().find("Invalid hexadecimal"), std::string::npos);
      } else {
        ASSERT_TRUE(decoded);
        // For 'a' the texts are a7, 7a and 00a7, and the last bytes must be 0xa7, 0x7a and 0xa7.
        // When the byte is '7' itself, both places look alike to this test, but either formula
        // gives 0x77.
        const uint8_t pair = text[0] == c ? static_cast<uint8_t>(value << 4 | 7) : static_cast<uint8_t>(0x70 | value);
        EXPECT_EQ(out.back(), text.size() == 4 ? static_cast<uint8_t>(value << 4 | 7) : pair);
      }
    }
  }
}

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the name it chose over the six X characters.
    char pattern[] = "/tmp/varbo-util-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

using AtomicFile = TempDir;

TEST_F(AtomicFile, ReplacesWholeWith0600AndLeavesNoTemporary) {
  std::string path = dir + "/file";
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  EXPECT_EQ(readWholeFile(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailedReplaceKeepsOldFile) {
  std::string path = dir + "/file";
  ASSERT_TRUE(writeFileAtomically(path, "old"));
  // A folder cannot be renamed over by a file: the write fails after the temporary was written.
  std::string folder = dir + "/sub";
  std::filesystem::create_directories(folder + "/inner");
  EXPECT_FALSE(writeFileAtomically(folder, "new"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(readWholeFile(path).value(), "old");
  // The two are the file and sub itself. The iterator does not enter sub, and a temporary left by
  // the failed write would be a third.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

TEST_F(AtomicFile, ReadTellsMissingFromOtherFailures) {
  auto missing = readWholeFile(dir + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound);
  // The path exists but is a folder, so this failure must not look like a missing file.
  auto folder = readWholeFile(dir);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().notFound);
}

TEST_F(AtomicFile, MakeFoldersCreates0700AndRefusesAFile) {
  ASSERT_TRUE(makeFolders(dir + "/a/b/c"));
  struct stat st {};
  // Looks at a folder in the middle of the path, since the mode must hold there too and not just
  // for the last one.
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The unnamed stream closes at the end of this statement, so the file is there when the next
  // line runs.
  std::ofstream(dir + "/plain") << "x";
  EXPECT_FALSE(makeFolders(dir + "/plain"));
}

TEST_F(TempDir, InstanceLockIsExclusiveUntilReleased) {
  std::string path = dir + "/lock";
  {
    auto first = InstanceLock::acquire(path);
    ASSERT_TRUE(first);
    // The second attempt comes from the same process, so the lock must also keep out its own
    // holder.
    auto second = InstanceLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("already running"), std::string::npos);
  }
  EXPECT_TRUE(InstanceLock::acquire(path));
}

TEST_F(TempDir, InstanceLockWaitsItsPatienceForAHolderToLetGo) {
  std::string path = dir + "/lock";
  // Moves the lock into an optional, so that the other thread can release it with reset() at a
  // chosen moment.
  auto holder = std::make_optional(*InstanceLock::acquire(path));
  EXPECT_FALSE(InstanceLock::acquire(path, std::chrono::milliseconds(100)));
  std::promise<void> waiting;
  auto released = std::async(std::launch::async, [&] {
    waiting.get_future().wait();
    // Gives the acquire below time to find the lock held. If the release comes first after all,
    // the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
  });
  waiting.set_value();
  // Two minutes is only the upper limit, for a slow machine; the release comes after about 50
  // milliseconds.
  EXPECT_TRUE(InstanceLock::acquire(path, std::chrono::minutes(2)));
  released.get();
}

TEST(ExecutorTest, RunsTasksConcurrentlyAndDrainWaitsForAll) {
  Executor executor;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  // Each task waits for all three to have started: this only ends if they run side by side.
  for (int i = 0; i < 3; ++i) {
    executor.submit([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the other tasks in. A failed ASSERT leaves only
      // this lambda, so finished then stays below 3 and the check after drain fails as well.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 3; }));
      ++finished;
    });
  }
  executor.drain();
  EXPECT_EQ(finished.load(), 3);
  executor.submit([&] { ++finished; });  // dropped after drain
  EXPECT_EQ(finished.load(), 3);
}

TEST(ExecutorTest, TasksSubmittedByTasksRunBeforeDrainReturns) {
  Executor executor;
  std::atomic<int> ran{0};
  executor.submit([&] {
    // Submitted from inside a running task, perhaps when drain has already begun. It must still be
    // taken, while a task submitted after drain has returned is dropped.
    executor.submit([&] { ++ran; });
    ++ran;
  });
  executor.drain();
  EXPECT_EQ(ran.load(), 2);
}

TEST(ExecutorTest, RefusedThreadsLeaveTasksQueuedForAThreadThatExists) {
  Executor executor;
  std::vector<std::string> reports;
  executor.onStartFailure([&](const Error& e) { reports.push_back(e.text()); });
  std::atomic<int> ran{0};
  refuseThreadStarts(true);
  // No worker exists: the tasks wait, and the thread that waits runs them.
  for (int i = 0; i < 3; ++i) executor.submit([&] { ++ran; });
  // Each refusal is counted, but the handler hears of a streak once: three refusals, one report.
  EXPECT_EQ(executor.refusedStarts(), 3u);
  executor.waitIdle();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(reports, std::vector<std::string>{"Cannot start a thread: Resource temporarily unavailable."});
  refuseThreadStarts(false);

  // One worker exists and is busy: a task whose own thread is refused runs on it afterwards.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set from inside the task, so that the next one is submitted only when the worker is surely
  // occupied.
  std::atomic<bool> busy{false};
  // Starts are allowed again here, so this task gets a worker, and that ends the first streak of
  // refusals.
  executor.submit([&] {
    busy = true;
    released.wait();
  });
  while (!busy) std::this_thread::sleep_for(1ms);
  refuseThreadStarts(true);
  auto tester = std::this_thread::get_id();
  std::thread::id ranOn;
  executor.submit([&] {
    ranOn = std::this_thread::get_id();
    ++ran;
  });
  refuseThreadStarts(false);
  release.set_value();
  executor.waitIdle();
  EXPECT_EQ(ran.load(), 4);
  // The waiting thread ran the first three tasks itself, but with a worker alive the task must be
  // left to that worker.
  EXPECT_NE(ranOn, tester);
  EXPECT_EQ(reports.size(), 2u) << "one line per streak of refusals";
  executor.drain();
}


// Read on the thread itself: on Linux a nice value belongs to one thread.
int niceOfThisThread() { return getpriority(PRIO_PROCESS, 0); }

int niceOfThreadStarted(ThreadUse use, const std::function<int()>& body = niceOfThisThread) {
  // Lies outside the nice values, which run from -20 to 19, so a thread that did not start cannot
  // pass for a reading.
  int seen = -100;
  auto thread = startThread([&] { seen = body(); }, use);
  if (!thread) return -100;
  // The thread writes to seen by reference, so it must have ended before the value is read or the
  // variable goes away.
  thread->join();
  return seen;
}

TEST(ThreadStart, BackgroundThreadsRunBelowTheWindowsThreadAndInteractiveOnesBesideIt) {
  const int base = niceOfThisThread();
  // Nice values end at 19. From 17, a step of 3 could not reach 20, and the comparisons below
  // would fail without a cause in the code.
  if (base + 3 > 19) GTEST_SKIP() << "already at nice " << base;
  EXPECT_EQ(niceOfThreadStarted(ThreadUse::Background), base) << "nothing lowered by default";

  lowerBackgroundThreads(3);
  EXPECT_EQ(niceOfThreadStarted(ThreadUse::Background), base + 3);
  EXPECT_EQ(niceOfThreadStarted(ThreadUse::Interactive), base);
  // A thread started from background work inherits its priority whatever its use: it cannot rise.
  EXPECT_EQ(niceOfThreadStarted(ThreadUse::Background,
                                [] { return niceOfThreadStarted(ThreadUse::Interactive); }),
            base + 3);
  EXPECT_EQ(niceOfThisThread(), base) << "the calling thread keeps its own";

  // The setting would outlast this test; 0 restores the default, which the next line confirms.
  lowerBackgroundThreads(0);
  EXPECT_EQ(niceOfThreadStarted(ThreadUse::Background), base);
}

}  // namespace
}  // namespace varbo
