#pragma once
// What the host needs of a multiplexed connection and its streams, whoever multiplexes: yamux over a
// secure channel, or a transport with streams of its own (QUIC).

#include <chrono>
#include <cstddef>
#include <memory>

#include "p2p/byte_stream.h"
#include "util/result.h"

namespace varbo::p2p {

// How long a stream dropped after closeWrite() may take to finish when no write deadline bounds it:
// the peer has that long to take what we still hold and to end its own side, then the stream is
// reset, so a peer that never reads cannot make us keep a stream (and its unsent data) for good.
inline constexpr std::chrono::seconds STREAM_LINGER{60};

class MuxedStream : public ByteStream {
 public:
  // Reads fail with a timeout after `deadline`; time_point::max() (the default) for none.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // A write still waiting at `deadline` (for the peer's flow-control credit or for room to queue)
  // fails with a timeout; part of its data may have gone, so the caller should reset the stream.
  // A stream dropped after closeWrite() is reset at `deadline` unless it has finished by then
  // (STREAM_LINGER after the drop when the deadline is time_point::max(), the default).
  virtual void setWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Stops reading: what the peer still sends is dropped (over QUIC the peer is asked to stop
  // sending), and reads fail. Writing stays possible. Any thread.
  virtual void closeRead() = 0;
};

class MuxedSession {
 public:
  virtual ~MuxedSession() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<MuxedStream>> newStream() = 0;
  // Stops new streams and tells the peer, without waiting: closing many sessions, call this on
  // each first so their flushes overlap.
  virtual void goAway() = 0;
  // Ends the session; open streams fail. Any thread but the session's own; idempotent.
  virtual void close() = 0;
  // True once the session has ended or is going away: no new streams.
  virtual bool isClosed() const = 0;
  virtual size_t streamCount() const = 0;
};

}  // namespace varbo::p2p
