#pragma once
// Checks the signatures of received transactions while the rest of a transfer still arrives, so
// that a large transfer's checks overlap it instead of all following it.
//
// The checking threads run at the lowest priority the system has (SCHED_IDLE): they take only CPU
// time that nothing else of this computer wants, so the transfer itself (both ends of it, when they
// share a computer) is never slowed by them. On a busy computer they may check nothing at all; then
// the ledger checks everything afterwards on every core, as it would without them. A thread that
// cannot lower its priority checks nothing.
//
// Nothing here ever waits for a checking thread, and no lock is shared with one: a thread of the
// lowest priority may go without CPU for long, and whoever waited for it would too.
//
// Threads: one owner thread calls add and take; the checking threads only touch what they were given.

#include <cstddef>
#include <memory>
#include <vector>

#include "transactions/transaction.h"

namespace varbo {

class CheckAhead {
 public:
  // Transactions go to the checking threads in groups of this many: handing one over costs a few
  // atomic operations, and a group a thread is still checking when it is taken is checked again.
  static constexpr size_t GROUP = 64;

  // At most `maxHeld` transactions are held between two takes; more are taken unchecked. Tests may
  // keep the threads at normal priority, where a busy machine cannot starve them.
  explicit CheckAhead(size_t maxHeld, bool lowestPriority = true);
  // Tells the checking threads to stop; does not wait for them.
  ~CheckAhead();
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;

  void add(Transaction t);
  // Moves every transaction added since the last take to the end of `batch`, in the order added,
  // and the outcome of each (Unchecked where none is known yet) to the end of `checks`.
  void take(std::vector<Transaction>& batch, std::vector<SignatureCheck>& checks);
  // Transactions added since the last take.
  size_t size() const { return held_; }
  // Checking threads alive in the process, of all rounds; never more than threadBound().
  static size_t liveThreads();
  static size_t threadBound();

 private:
  struct Round;
  void publish();

  size_t maxGroups_;
  bool lowestPriority_;
  std::shared_ptr<Round> round_;
  // The transactions not yet in a group, in the order added.
  std::vector<Transaction> pending_;
  size_t held_ = 0;
};

}  // namespace varbo
