#include "util/thread_start.h"

#include <atomic>

namespace varbo {
namespace {
std::atomic<bool> refused{false};
}  // namespace

void refuseThreadStarts(bool refuse) { refused.store(refuse); }
bool threadStartsRefused() { return refused.load(std::memory_order_relaxed); }

}  // namespace varbo
