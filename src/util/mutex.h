/*
 * Wraps the standard mutexes so that their lock and unlock calls carry attributes clang can check,
 * and adds guards that lock in the constructor and unlock in the destructor. A guard keeps a
 * reference, so its mutex must outlive it.
 */
#pragma once
// std::mutex and std::shared_mutex with clang thread-safety annotations, so GUARDED_BY is checked.

#include <mutex>
#include <shared_mutex>

#include "util/thread_annotations.h"

namespace varbo {

class VARBO_TSA(capability("mutex")) Mutex {
 public:
  void lock() VARBO_TSA(acquire_capability()) { m_.lock(); }
  void unlock() VARBO_TSA(release_capability()) { m_.unlock(); }
  // The true in the attribute is the return value that means the lock was taken; clang counts the
  // mutex as held on that branch alone.
  bool try_lock() VARBO_TSA(try_acquire_capability(true)) { return m_.try_lock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class VARBO_TSA(capability("mutex")) SharedMutex {
 public:
  void lock() VARBO_TSA(acquire_capability()) { m_.lock(); }
  void unlock() VARBO_TSA(release_capability()) { m_.unlock(); }
  void lock_shared() VARBO_TSA(acquire_shared_capability()) { m_.lock_shared(); }
  void unlock_shared() VARBO_TSA(release_shared_capability()) { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Works with both classes above through lock() and unlock(); on a SharedMutex it takes the
// exclusive side and shuts out readers too.
template <class M>
class VARBO_TSA(scoped_lockable) LockGuard {
 public:
  explicit LockGuard(M& m) VARBO_TSA(acquire_capability(m)) : m_(m) { m_.lock(); }
  ~LockGuard() VARBO_TSA(release_capability()) { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_;
};

class VARBO_TSA(scoped_lockable) SharedLockGuard {
 public:
  explicit SharedLockGuard(SharedMutex& m) VARBO_TSA(acquire_shared_capability(m)) : m_(m) { m_.lock_shared(); }
  ~SharedLockGuard() VARBO_TSA(release_capability()) { m_.unlock_shared(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace varbo
