#pragma once
// What the host needs of a multiplexed connection and its streams, whoever multiplexes: yamux over a
// secure channel, or a transport with streams of its own (QUIC).

#include <chrono>
#include <cstddef>
#include <memory>

#include "p2p/byte_stream.h"
#include "util/result.h"

namespace varbo::p2p {

class MuxedStream : public ByteStream {
 public:
  // Reads fail with a timeout after `deadline`; time_point::max() (the default) for none.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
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
