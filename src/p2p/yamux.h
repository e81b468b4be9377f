#pragma once
// yamux ("/yamux/1.0.0"): many ordered byte streams over one secure connection, each with its own
// flow-control window. A session runs one reader thread (frames in) and one writer thread (frames
// out); stream calls block their caller on a condition variable. A stream's write finding nothing
// queued and nobody writing writes its data frames to the connection itself, sealed from the caller's
// buffer; everything else goes out through the writer thread's queue.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/byte_stream.h"
#include "p2p/muxer.h"
#include "util/result.h"

namespace varbo::p2p {

inline constexpr std::string_view YAMUX_PROTOCOL = "/yamux/1.0.0";
inline constexpr size_t YAMUX_HEADER_SIZE = 12;
// Each direction of a stream starts with this much credit.
inline constexpr uint32_t YAMUX_WINDOW = 256 * 1024;
// A stream whose reader has taken all that arrived when it hands credit back doubles its receive
// window, up to this: one stream can then keep a fast link busy, where the initial window leaves the
// sender waiting for credit every 128 KiB. A reader that falls behind never grows it, and a stream
// whose reader stalls holds at most its window of the peer's data in memory.
inline constexpr uint32_t YAMUX_MAX_WINDOW = 4 * 1024 * 1024;
// How far the windows of one session's streams may grow beyond YAMUX_WINDOW together.
inline constexpr size_t YAMUX_MAX_WINDOW_GROWTH = 16 * 1024 * 1024;
// Streams open at once on one connection; a further inbound stream is reset. Together with the windows
// this bounds what one connection can make us buffer (256 x 256 KiB, plus YAMUX_MAX_WINDOW_GROWTH).
inline constexpr size_t YAMUX_MAX_STREAMS = 256;
// Payload per Data frame we send: 64 KiB frames with the header, which every implementation accepts.
inline constexpr size_t YAMUX_MAX_FRAME_PAYLOAD = 64 * 1024 - YAMUX_HEADER_SIZE;
// Bytes waiting for the writer thread before stream writers block, so a slow connection cannot make
// local writers queue without bound. A megabyte keeps a LAN link busy.
inline constexpr size_t YAMUX_MAX_QUEUED_BYTES = 1024 * 1024;
// Control frames (answers to pings, window updates, resets, acknowledgements) are queued whatever
// stream writers wait for, up to this much beyond YAMUX_MAX_QUEUED_BYTES (which stream writers may
// overshoot by one frame). A peer that makes us queue more is not reading what we send: the session
// ends, so a peer that pings and never reads cannot grow our memory.
inline constexpr size_t YAMUX_CONTROL_QUEUE_SLACK = 128 * 1024;
// Bytes handed to the connection per write, by the writer thread or by a stream writing its own frames.
inline constexpr size_t YAMUX_WRITE_BATCH = 256 * 1024;
// What a session may hold in its send path at most: the queue, the slack and the batch being written.
inline constexpr size_t YAMUX_SEND_MEMORY = YAMUX_MAX_QUEUED_BYTES + YAMUX_CONTROL_QUEUE_SLACK + YAMUX_WRITE_BATCH;
// The reader thread's buffer (one read of the connection takes in several frames), and the payload
// buffers a session keeps for reuse; together what a session holds in its receive path besides data
// not yet read.
inline constexpr size_t YAMUX_READ_BUFFER = 256 * 1024;
inline constexpr size_t YAMUX_POOLED_CHUNK = 64 * 1024;
inline constexpr size_t YAMUX_SPARE_CHUNKS = 4;
inline constexpr size_t YAMUX_RECEIVE_MEMORY = YAMUX_READ_BUFFER + YAMUX_SPARE_CHUNKS * YAMUX_POOLED_CHUNK;
// On close, how long the GoAway may take to reach the connection before the connection is cut anyway.
inline constexpr std::chrono::milliseconds YAMUX_CLOSE_FLUSH{200};

enum class YamuxType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
namespace yamux_flag {
inline constexpr uint16_t SYN = 1, ACK = 2, FIN = 4, RST = 8;
}

struct YamuxHeader {
  YamuxType type;
  uint16_t flags;
  uint32_t streamId;
  uint32_t length;
};

std::array<uint8_t, YAMUX_HEADER_SIZE> encodeYamuxHeader(const YamuxHeader& header);
// Fails on a version other than 0 or an unknown type.
[[nodiscard]] Result<YamuxHeader> decodeYamuxHeader(std::span<const uint8_t, YAMUX_HEADER_SIZE> bytes);

class YamuxSession;
struct YamuxStreamState;
// A received Data frame's payload, not zero-filled: the payload is read into it.
struct YamuxChunk {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  bool pooled;  // bytes holds a buffer of the session's reused size
};

// Memory a session holds for data received and not yet read, charged elsewhere (the host's resource
// manager). Thread-safe.
class MemoryAccount {
 public:
  virtual ~MemoryAccount() = default;
  [[nodiscard]] virtual bool reserve(size_t bytes) = 0;
  virtual void release(size_t bytes) = 0;
};

// What keeping one received piece held as an `Entry` costs beyond its bytes: its place in the list
// that holds it and its heap block's header. Charged with the bytes, or a peer sending its data in
// one-byte frames would make us hold dozens of times what its memory account allows.
template <class Entry>
inline constexpr size_t RECEIVED_PIECE_OVERHEAD = sizeof(Entry) + 16;

// One yamux stream. Dropping the handle of a stream still open for writing resets it; dropping one
// closed for writing leaves the peer's side to finish, discarding what it still sends, until the
// write deadline (or STREAM_LINGER), when a stream the peer has not ended yet is reset.
class YamuxStream : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state);
  ~YamuxStream() override;
  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  Status closeWrite() override;
  void reset() override;
  uint32_t id() const;
  void setReadDeadline(std::chrono::steady_clock::time_point deadline) override;
  void setWriteDeadline(std::chrono::steady_clock::time_point deadline) override;
  void closeRead() override;

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<YamuxStreamState> state_;
};

class YamuxSession : public MuxedSession, public std::enable_shared_from_this<YamuxSession> {
 public:
  // Called on the reader thread for each new inbound stream; must return quickly.
  using InboundHandler = std::function<void(std::shared_ptr<YamuxStream>)>;
  // Called once on the reader thread when the session has ended, for whatever reason.
  using ClosedHandler = std::function<void(const std::string& reason)>;

  // `client` is the dialling side (odd stream IDs). Data received for a stream is buffered only as
  // far as `memory` (when given) grants it; beyond, the stream is reset.
  static std::shared_ptr<YamuxSession> create(std::unique_ptr<ByteStream> conn, bool client,
                                              std::shared_ptr<MemoryAccount> memory = nullptr);
  ~YamuxSession() override;
  // Starts the reader and writer threads; fails (the session ended) when the system refuses one.
  [[nodiscard]] Status start(InboundHandler onInbound, ClosedHandler onClosed);

  [[nodiscard]] Result<std::shared_ptr<YamuxStream>> openStream();
  [[nodiscard]] Result<std::shared_ptr<MuxedStream>> newStream() override;
  // Queues a GoAway and stops the writer once it is out, without waiting: closing many sessions,
  // call this on each first so their flushes overlap.
  void goAway() override;
  // goAway(), then waits at most YAMUX_CLOSE_FLUSH for the writer, cuts the connection and waits
  // for both threads (unless called on one of them), which a cut connection ends at once. Open
  // streams fail. Any thread; idempotent.
  void close() override;
  // True once the session has ended or either side has said GoAway: no new streams.
  bool isClosed() const override;
  size_t streamCount() const override;
  // Sends a ping and waits for its answer.
  [[nodiscard]] Result<std::chrono::nanoseconds> ping(std::chrono::milliseconds timeout);

 private:
  friend class YamuxStream;
  YamuxSession(std::unique_ptr<ByteStream> conn, bool client, std::shared_ptr<MemoryAccount> memory);
  void readLoop();
  void writeLoop();
  Status handleStreamFrame(const YamuxHeader& header, std::vector<std::shared_ptr<YamuxStream>>& inbound);
  // Reads exactly out.size() bytes of the connection through inbox_, so one read of the connection
  // brings many frames in. Reader thread only.
  Status receive(std::span<uint8_t> out);
  // A buffer for a received payload of `size` bytes, and its return once read or dropped.
  YamuxChunk chunkLocked(size_t size);
  void recycleLocked(YamuxChunk&& chunk);
  // Wakes the readers of streams that received data since the last call. Reader thread only.
  void wakeReaders();
  // Writes `data` as Data frames of stream `id` straight to the connection; the caller holds writing_.
  Status writeFrames(uint32_t id, std::span<const uint8_t> data);
  // Drops a stream that is done or reset, giving back what its window had grown.
  void forgetLocked(YamuxStreamState& st);
  void enqueueLocked(const YamuxHeader& header, std::span<const uint8_t> payload = {});
  void goAwayLocked();
  void protocolErrorLocked();
  void endLocked(const std::string& reason);
  void removeIfDoneLocked(YamuxStreamState& st);
  // Stops reading `st`: what it holds is dropped and its credit handed back, as is what still arrives.
  void abandonLocked(YamuxStreamState& st);
  // Resets the dropped streams whose time to finish has run out. Writer thread.
  void reapLingeringLocked();
  Status drain(uint32_t length);

  std::unique_ptr<ByteStream> conn_;
  const bool client_;
  const std::shared_ptr<MemoryAccount> memory_;
  std::mutex closeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable writerWake_;
  std::condition_variable queueSpace_;
  std::condition_variable pong_;
  std::condition_variable writerDone_;
  bool writerFinished_ = false;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;  // the writer thread or a stream is writing to the connection
  size_t windowGrowth_ = 0;  // receive windows of live streams beyond YAMUX_WINDOW, together
  // Reader thread only: bytes read from the connection, [inStart_, inEnd_) not yet parsed, and the
  // streams whose readers are to be woken.
  std::unique_ptr<uint8_t[]> inbox_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  std::vector<std::shared_ptr<YamuxStreamState>> toWake_;
  std::vector<std::unique_ptr<uint8_t[]>> spareChunks_;
  std::map<uint32_t, std::shared_ptr<YamuxStreamState>> streams_;
  // Streams dropped after our FIN that the peer has not ended yet, by the time they are reset.
  std::multimap<std::chrono::steady_clock::time_point, uint32_t> lingering_;
  uint32_t nextId_;
  uint32_t lastInboundId_ = 0;
  bool dead_ = false;
  bool goAwaySent_ = false;
  bool goAwayReceived_ = false;
  bool writerStop_ = false;
  std::chrono::steady_clock::time_point flushDeadline_ = std::chrono::steady_clock::time_point::max();
  std::string endReason_;
  uint32_t pingId_ = 0;
  uint32_t pongId_ = 0;
  InboundHandler onInbound_;
  ClosedHandler onClosed_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace varbo::p2p
