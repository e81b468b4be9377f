#pragma once
// The sync protocol's byte stream over one libp2p stream. Reads use the stream's read deadline and
// writes its write deadline, both set from the call's idle limit, so a peer that stops reading (or
// grants no flow-control credit) cannot hold a dispatch thread for ever.
//
// Threads: one exchange reads and writes from its own thread; close() may come from any thread.

#include <atomic>
#include <chrono>
#include <memory>

#include "p2p/host.h"
#include "protocol/byte_stream.h"

namespace varbo {

class P2pByteStream : public ByteStream {
 public:
  explicit P2pByteStream(std::shared_ptr<p2p::Stream> stream);
  // close()
  ~P2pByteStream() override;
  P2pByteStream(const P2pByteStream&) = delete;
  P2pByteStream& operator=(const P2pByteStream&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) override;
  // A write the stream holds longer than `idleLimit` fails with the idle error and resets the stream.
  [[nodiscard]] Status write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) override;
  // Sends the end of our data, after everything written before (the other side reads it all, then
  // the end of the stream), and stops reading: whatever the other side still sends is dropped. The
  // stream is not reset: a reset would throw away what is still on its way, the last message
  // included. It has the last idle limit given to read() or write() to finish; a stream that has
  // not by then (the other side does not read) is reset by the transport.
  void close() override;

 private:
  std::shared_ptr<p2p::Stream> stream_;
  std::atomic<bool> closed_{false};
  // The idle limit of the last read or write; zero before the first.
  std::atomic<std::chrono::milliseconds::rep> idleLimitMs_{0};
};

}  // namespace varbo
