#pragma once
// The transport seam: a way of reaching a peer at a multiaddr. A transport dials and returns a raw
// connection, which the host then secures and multiplexes. TCP is the one transport today; WebSocket
// fits the same shape, and QUIC (secure and multiplexed by itself) will add its own kind of result.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "p2p/byte_stream.h"
#include "p2p/multiaddr.h"
#include "util/result.h"

namespace varbo::p2p {

// A connected byte stream before the security handshake.
class RawConnection : public ByteStream {
 public:
  // Reads and writes fail with a timeout once `deadline` has passed; time_point::max() for none.
  virtual void setDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Each later write call fails with a timeout unless it completes within `timeout` (zero: no limit),
  // so a peer that stops reading cannot block a writer for good.
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // Cuts the connection (as reset()) from any thread; harmless once the connection is gone, so a
  // holder of the cutter need not know how long the connection lives.
  virtual std::function<void()> cutter() = 0;
  virtual const Multiaddr& localAddr() const = 0;
  virtual const Multiaddr& remoteAddr() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // True when this transport understands `addr` (a trailing /p2p/ component aside).
  virtual bool canDial(const Multiaddr& addr) const = 0;
  // Blocks until connected, failed, or `deadline`. Any thread.
  [[nodiscard]] virtual Result<std::unique_ptr<RawConnection>> dial(
      const Multiaddr& addr, std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the dials in progress and refuses new ones, so a closing host never waits on a stalled peer.
  virtual void close() {}
};

}  // namespace varbo::p2p
