#pragma once
// A connected TCP socket as a ByteStream, with an optional deadline on reads and writes (used while
// the connection is being upgraded) and an optional time limit on each write. One reader thread and
// one writer thread may use it at once; shutdown() from any thread wakes both.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "p2p/multiaddr.h"
#include "p2p/transport.h"

namespace varbo::p2p {

class TcpConn : public RawConnection {
 public:
  // Takes ownership of a connected socket descriptor.
  TcpConn(int fd, Multiaddr local, Multiaddr remote);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  Status closeWrite() override;
  void reset() override { shutdown(); }
  std::function<void()> cutter() override;

  // Reads and writes fail with a timeout once `deadline` has passed; time_point::max() for none.
  void setDeadline(std::chrono::steady_clock::time_point deadline) override;
  void setWriteTimeout(std::chrono::milliseconds timeout) override { writeTimeoutMs_ = timeout.count(); }
  void shutdown();
  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

 private:
  Status waitReady(short events, int64_t deadlineNs);
  // The descriptor as the cutter sees it: -1 once closed, so a late cut touches nothing.
  struct Shared {
    std::mutex mutex;
    int fd;
  };
  int fd_;
  std::shared_ptr<Shared> shared_;
  Multiaddr local_;
  Multiaddr remote_;
  std::atomic<int64_t> deadlineNs_;
  std::atomic<int64_t> writeTimeoutMs_{0};
  std::atomic<bool> shut_{false};
};

}  // namespace varbo::p2p
