/*
 * Opens or creates the lock file, then polls a non-blocking flock until it succeeds, fails for
 * another reason or patience runs out. The descriptor passes into the returned object, whose
 * destructor closes it and so ends the lock.
 */
#include "util/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace varbo {

Result<InstanceLock> InstanceLock::acquire(const std::string& path, std::chrono::milliseconds patience) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Cannot open the lock file " + path + ": " + std::strerror(errno) + ".");
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  // The first try comes before any clock check, so zero patience still makes one attempt.
  int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  }
  if (locked != 0) {
    // Saved before close, which may overwrite the errno that chooses the message below.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail("Another V.A.R.B.O. is already running on these files (" + path + " is locked).");
    }
    return fail("Cannot lock " + path + ": " + std::strerror(err) + ".");
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varbo
