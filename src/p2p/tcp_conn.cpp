#include "p2p/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varbo::p2p {
namespace {
constexpr int64_t NO_DEADLINE = INT64_MAX;
// Longest single poll, so a shutdown from another thread is noticed even where poll misses it.
constexpr int64_t POLL_SLICE_MS = 1000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TcpConn::TcpConn(int fd, Multiaddr local, Multiaddr remote)
    : fd_(fd),
      shared_(std::make_shared<Shared>()),
      local_(std::move(local)),
      remote_(std::move(remote)),
      deadlineNs_(NO_DEADLINE) {
  shared_->fd = fd;
  // Deadlines are kept with poll(); the descriptor itself blocks.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  // Muxer frames are small and latency-bound; the channel batches bulk data itself.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanishes without a word (power off, sleep, cable) must not leave a connection that
  // looks alive forever: the kernel probes an idle connection and fails it after about a minute.
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

TcpConn::~TcpConn() {
  std::lock_guard lock(shared_->mutex);
  shared_->fd = -1;
  ::close(fd_);
}

std::function<void()> TcpConn::cutter() {
  return [shared = shared_] {
    std::lock_guard lock(shared->mutex);
    if (shared->fd >= 0) ::shutdown(shared->fd, SHUT_RDWR);
  };
}

void TcpConn::setDeadline(std::chrono::steady_clock::time_point deadline) {
  deadlineNs_ = deadline == std::chrono::steady_clock::time_point::max()
                    ? NO_DEADLINE
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
}

void TcpConn::shutdown() {
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

Status TcpConn::waitReady(short events, int64_t deadline) {
  for (;;) {
    if (shut_) return fail("The connection was closed.");
    int64_t now = nowNs();
    if (deadline != NO_DEADLINE && now >= deadline) return fail("The connection timed out.");
    int64_t sliceMs = deadline == NO_DEADLINE ? POLL_SLICE_MS : std::min<int64_t>((deadline - now) / 1000000 + 1, POLL_SLICE_MS);
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(sliceMs));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
  }
}

Result<size_t> TcpConn::read(std::span<uint8_t> buffer) {
  if (int64_t deadline = deadlineNs_; deadline != NO_DEADLINE) {
    if (auto ok = waitReady(POLLIN, deadline); !ok) return std::unexpected(ok.error());
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      if (n == 0 && shut_) return fail("The connection was closed.");
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
  }
}

Status TcpConn::write(std::span<const uint8_t> data) {
  int64_t deadline = deadlineNs_;
  if (int64_t limit = writeTimeoutMs_; limit > 0) deadline = std::min(deadline, nowNs() + limit * 1000000);
  size_t done = 0;
  while (done < data.size()) {
    // Never blocks in send: a peer that stops reading is met by the deadline in poll.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
    }
    if (auto ok = waitReady(POLLOUT, deadline); !ok) return ok;
  }
  return {};
}

Status TcpConn::closeWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
  return {};
}

}  // namespace varbo::p2p
