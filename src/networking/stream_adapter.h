#pragma once
// The sync protocol's byte stream over one libp2p stream. Reads use the stream's read deadline; a
// write that the other side's flow control holds longer than its idle limit is cut by a watchdog
// that resets the stream, so a peer that stops reading cannot hold a dispatch thread for ever.
//
// Threads: one exchange reads and writes from its own thread; close() may come from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "p2p/host.h"
#include "protocol/byte_stream.h"

namespace varbo {

class P2pByteStream : public ByteStream {
 public:
  explicit P2pByteStream(std::shared_ptr<p2p::Stream> stream);
  // close(), then waits for the watchdog.
  ~P2pByteStream() override;
  P2pByteStream(const P2pByteStream&) = delete;
  P2pByteStream& operator=(const P2pByteStream&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) override;
  [[nodiscard]] Status write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) override;
  // Sends the end of our data (the other side reads the end of the stream once it has read what
  // came before) and then resets the stream, so whatever the other side still sends is refused and
  // a read or write blocked on another thread returns.
  void close() override;

 private:
  void watch();

  std::shared_ptr<p2p::Stream> stream_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> writeDeadline_;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  std::thread watchdog_;
};

}  // namespace varbo
