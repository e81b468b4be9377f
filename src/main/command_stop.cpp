#include "main/command_stop.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>

namespace varbo {
namespace {

// One word, so that the handler and the end of a hold never miss each other: the low half counts
// the holds alive, the high half keeps the signal held meanwhile (0: none).
constexpr uint32_t HOLDS_MASK = 0xffff;
constexpr int SIGNAL_SHIFT = 16;
std::atomic<uint32_t> stopState{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the handler must not take a lock");

// Ends the process by `sig` itself. Async-signal-safe.
[[noreturn]] void endBySignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only if the default action did not end the process.
  ::_exit(128 + sig);
}

void onStopSignal(int sig) {
  uint32_t state = stopState.load();
  for (;;) {
    if ((state & HOLDS_MASK) == 0) endBySignal(sig);
    // The first signal held is the one the process ends by.
    if ((state >> SIGNAL_SHIFT) != 0) return;
    if (stopState.compare_exchange_weak(state, state | (static_cast<uint32_t>(sig) << SIGNAL_SHIFT))) return;
  }
}

}  // namespace

void installCommandStopSignals() {
  sigset_t both;
  sigemptyset(&both);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // One handler at a time: the second signal finds the first one's decision made.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
    sigaddset(&both, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

StopHold::StopHold() { stopState.fetch_add(1); }

StopHold::~StopHold() {
  uint32_t state = stopState.fetch_sub(1) - 1;
  if ((state & HOLDS_MASK) == 0 && (state >> SIGNAL_SHIFT) != 0) endBySignal(static_cast<int>(state >> SIGNAL_SHIFT));
}

}  // namespace varbo
