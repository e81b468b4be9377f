#pragma once
// Keeps two processes off one set of files: an exclusive flock on a lock file, held until destroyed.

#include <chrono>
#include <string>

#include "util/result.h"

namespace varbo {

class InstanceLock {
 public:
  // Fails when another process holds the lock and has not let it go within `patience` (none: at once).
  [[nodiscard]] static Result<InstanceLock> acquire(const std::string& path,
                                                    std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace varbo
