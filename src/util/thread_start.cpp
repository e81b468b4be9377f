#include "util/thread_start.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace varbo {
namespace {
std::atomic<bool> refused{false};
// The nice value background threads take; NO_BACKGROUND_NICE: they keep the one they inherit.
constexpr int NO_BACKGROUND_NICE = -100;
std::atomic<int> backgroundNice{NO_BACKGROUND_NICE};

// On Linux these act on the calling thread alone, not on the whole process.
int ownNice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}
}  // namespace

void refuseThreadStarts(bool refuse) { refused.store(refuse); }
bool threadStartsRefused() { return refused.load(std::memory_order_relaxed); }

void lowerBackgroundThreads(int by) {
  backgroundNice.store(by > 0 ? std::min(19, ownNice() + by) : NO_BACKGROUND_NICE);
}

void enterThreadUse(ThreadUse use) {
  int nice = backgroundNice.load(std::memory_order_relaxed);
  // Lowering needs no privilege; a thread already lower (inherited) stays as it is.
  if (use == ThreadUse::Background && nice != NO_BACKGROUND_NICE && ownNice() < nice) {
    setpriority(PRIO_PROCESS, 0, nice);
  }
}

}  // namespace varbo
