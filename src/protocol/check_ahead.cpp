#include "protocol/check_ahead.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <thread>

#include "util/thread_start.h"

namespace varbo {
namespace {

enum GroupState : uint8_t { QUEUED, CHECKING, CHECKED, WITHDRAWN };

// Checking threads alive in the process. A stopped round's threads end only when they next get
// CPU time, which at the lowest priority a busy computer may not give for long: without a bound,
// every transfer (and every peer's) would add its own until then.
std::atomic<size_t> liveCheckers{0};

size_t checkerBound() { return std::max(1u, std::thread::hardware_concurrency()); }

bool lowerOwnPriority() {
#if defined(SCHED_IDLE)
  sched_param param{};
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
#else
  return false;
#endif
}

}  // namespace

struct CheckAhead::Round {
  struct Group {
    std::vector<Transaction> transactions;
    std::vector<SignatureCheck> checks;
    std::atomic<uint8_t> state{QUEUED};
  };

  explicit Round(size_t slots) : groups(slots) {}

  void work(bool lowestPriority) {
    if (lowestPriority && !lowerOwnPriority()) return;
    for (;;) {
      uint32_t rung = bell.load(std::memory_order_acquire);
      if (stop.load(std::memory_order_acquire)) return;
      size_t i = next.load(std::memory_order_relaxed);
      if (i >= published.load(std::memory_order_acquire)) {
        bell.wait(rung, std::memory_order_acquire);
        continue;
      }
      if (!next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) continue;
      Group& group = *groups[i];
      uint8_t queued = QUEUED;
      if (!group.state.compare_exchange_strong(queued, CHECKING, std::memory_order_acquire)) continue;
      size_t j = 0;
      for (; j < group.transactions.size() && !stop.load(std::memory_order_relaxed); ++j) {
        group.checks[j] = verifySignature(group.transactions[j]) ? SignatureCheck::Verifies : SignatureCheck::Fails;
      }
      // A group left unfinished stays CHECKING: its owner has taken a copy of it unchecked.
      if (j == group.transactions.size()) group.state.store(CHECKED, std::memory_order_release);
    }
  }

  void ring() {
    bell.fetch_add(1, std::memory_order_release);
    bell.notify_all();
  }

  // Slots filled by the owner; the first `published` are set and are never replaced.
  std::vector<std::unique_ptr<Group>> groups;
  std::atomic<size_t> published{0};
  // The next slot a checking thread claims.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // Rung at every publication and at the stop; the threads sleep on it.
  std::atomic<uint32_t> bell{0};
  // The owner's alone.
  bool threadsStarted = false;
};

CheckAhead::CheckAhead(size_t maxHeld, bool lowestPriority)
    : maxGroups_(maxHeld / GROUP + 1), lowestPriority_(lowestPriority) {}

CheckAhead::~CheckAhead() {
  if (!round_) return;
  round_->stop.store(true, std::memory_order_release);
  round_->ring();
}

void CheckAhead::add(Transaction t) {
  pending_.push_back(std::move(t));
  ++held_;
  if (pending_.size() == GROUP) publish();
}

void CheckAhead::publish() {
  if (!round_) round_ = std::make_shared<Round>(maxGroups_);
  Round& round = *round_;
  const size_t slot = round.published.load(std::memory_order_relaxed);
  // Beyond the slots the transactions wait in `pending_` and are taken unchecked.
  if (slot == round.groups.size()) return;
  auto group = std::make_unique<Round::Group>();
  group->checks.assign(pending_.size(), SignatureCheck::Unchecked);
  group->transactions = std::move(pending_);
  pending_ = {};
  pending_.reserve(GROUP);
  round.groups[slot] = std::move(group);
  round.published.store(slot + 1, std::memory_order_release);
  round.ring();
  if (round.threadsStarted) return;
  round.threadsStarted = true;
  for (size_t i = 0, bound = checkerBound(); i < bound; ++i) {
    // Threads still alive beyond the bound leave this round fewer checkers, as a refused thread
    // does: the ledger checks whatever they leave.
    if (liveCheckers.fetch_add(1, std::memory_order_relaxed) >= bound) {
      liveCheckers.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    // Each thread holds the round, so it outlives the exchange if need be; nobody waits for them.
    auto thread = startThread([shared = round_, lowest = lowestPriority_] {
      shared->work(lowest);
      liveCheckers.fetch_sub(1, std::memory_order_relaxed);
    });
    if (!thread) {
      liveCheckers.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    thread->detach();
  }
}

size_t CheckAhead::liveThreads() { return liveCheckers.load(std::memory_order_relaxed); }

size_t CheckAhead::threadBound() { return checkerBound(); }

void CheckAhead::take(std::vector<Transaction>& batch, std::vector<SignatureCheck>& checks) {
  if (round_) {
    Round& round = *round_;
    round.stop.store(true, std::memory_order_release);
    round.ring();
    const size_t published = round.published.load(std::memory_order_relaxed);
    for (size_t i = 0; i < published; ++i) {
      Round::Group& group = *round.groups[i];
      uint8_t state = QUEUED;
      if (group.state.compare_exchange_strong(state, WITHDRAWN, std::memory_order_acq_rel)) {
        std::move(group.transactions.begin(), group.transactions.end(), std::back_inserter(batch));
        checks.insert(checks.end(), group.transactions.size(), SignatureCheck::Unchecked);
      } else if (state == CHECKED) {
        std::move(group.transactions.begin(), group.transactions.end(), std::back_inserter(batch));
        checks.insert(checks.end(), group.checks.begin(), group.checks.end());
      } else {
        // A thread is reading this group right now: copy it rather than wait for the thread.
        batch.insert(batch.end(), group.transactions.begin(), group.transactions.end());
        checks.insert(checks.end(), group.transactions.size(), SignatureCheck::Unchecked);
      }
    }
    round_.reset();
  }
  std::move(pending_.begin(), pending_.end(), std::back_inserter(batch));
  checks.insert(checks.end(), pending_.size(), SignatureCheck::Unchecked);
  pending_ = {};
  held_ = 0;
}

}  // namespace varbo
