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
}

TcpConn::TcpConn(int fd, Multiaddr local, Multiaddr remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)), deadlineNs_(NO_DEADLINE) {
  // Deadlines are kept with poll(); the descriptor itself blocks.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  // Muxer frames are small and latency-bound; the channel batches bulk data itself.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() { ::close(fd_); }

void TcpConn::setDeadline(std::chrono::steady_clock::time_point deadline) {
  deadlineNs_ = deadline == std::chrono::steady_clock::time_point::max()
                    ? NO_DEADLINE
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
}

void TcpConn::shutdown() {
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

Status TcpConn::waitReady(short events) {
  int64_t deadline = deadlineNs_;
  if (deadline == NO_DEADLINE) return {};
  for (;;) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    if (now >= deadline) return fail("The connection timed out.");
    pollfd p{fd_, events, 0};
    int timeoutMs = static_cast<int>(std::min<int64_t>((deadline - now) / 1000000 + 1, 60000));
    int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
  }
}

Result<size_t> TcpConn::read(std::span<uint8_t> buffer) {
  if (auto ok = waitReady(POLLIN); !ok) return std::unexpected(ok.error());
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
  size_t done = 0;
  while (done < data.size()) {
    if (auto ok = waitReady(POLLOUT); !ok) return ok;
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status TcpConn::closeWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(std::string("The connection failed: ") + std::strerror(errno) + ".");
  return {};
}

}  // namespace varbo::p2p
