#include "p2p/yamux.h"

#include <cstring>
#include <optional>

#include "util/thread_start.h"

namespace varbo::p2p {

namespace {
constexpr size_t CHUNK_OVERHEAD = RECEIVED_PIECE_OVERHEAD<YamuxChunk>;
}  // namespace

struct YamuxStreamState {
  explicit YamuxStreamState(std::shared_ptr<MemoryAccount> m) : memory(std::move(m)) {}
  ~YamuxStreamState() { releaseMemory(charged); }
  void releaseMemory(size_t bytes) {
    charged -= bytes;
    if (memory && bytes > 0) memory->release(bytes);
  }
  std::shared_ptr<MemoryAccount> memory;
  size_t charged = 0;  // held in `memory`: the bytes buffered and CHUNK_OVERHEAD per chunk
  uint32_t id = 0;
  std::deque<YamuxChunk> chunks;  // received, not yet read
  size_t frontOffset = 0;
  size_t buffered = 0;
  uint32_t window = YAMUX_WINDOW;         // what we grant the peer, grown while the reader keeps up
  uint32_t receiveWindow = YAMUX_WINDOW;  // credit the peer still has
  uint32_t consumed = 0;                  // read since our last window update
  uint64_t sendWindow = YAMUX_WINDOW;
  bool localFin = false;
  bool remoteFin = false;
  bool reset = false;
  bool abandoned = false;  // reading stopped: discard what still arrives
  std::chrono::steady_clock::time_point readDeadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point writeDeadline = std::chrono::steady_clock::time_point::max();
  // When the handle was dropped after our FIN: the time by which the peer must have ended its side.
  std::optional<std::chrono::steady_clock::time_point> lingerUntil;
  std::condition_variable readable;
  std::condition_variable writable;
};

namespace {
constexpr uint32_t GOAWAY_NORMAL = 0;
constexpr uint32_t GOAWAY_PROTOCOL_ERROR = 1;
// Largest Data frame we drain for a stream we no longer know; larger is no honest peer's frame.
constexpr uint32_t MAX_DRAIN = 16 * 1024 * 1024;
// Small frames are appended to the last queued one up to this size, so a flood of control frames
// costs its bytes and not an allocation each.
constexpr size_t COALESCE_LIMIT = 4096;
// Data frames one stream writes to the connection at a time, headers included at most YAMUX_WRITE_BATCH.
constexpr size_t DIRECT_FRAMES = YAMUX_WRITE_BATCH / (YAMUX_HEADER_SIZE + YAMUX_MAX_FRAME_PAYLOAD);
static_assert(DIRECT_FRAMES >= 1);

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Waits on `cv` until `ready` holds or the stream's write deadline (which may be moved meanwhile)
// has passed; false on the deadline.
template <class Ready>
bool waitToWrite(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const YamuxStreamState& st,
                 Ready ready) {
  while (!ready()) {
    if (st.writeDeadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock);
    } else if (std::chrono::steady_clock::now() >= st.writeDeadline) {
      return false;
    } else {
      cv.wait_until(lock, st.writeDeadline);
    }
  }
  return true;
}
}  // namespace

std::array<uint8_t, YAMUX_HEADER_SIZE> encodeYamuxHeader(const YamuxHeader& h) {
  std::array<uint8_t, YAMUX_HEADER_SIZE> out{};
  out[0] = 0;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  put32(&out[4], h.streamId);
  put32(&out[8], h.length);
  return out;
}

Result<YamuxHeader> decodeYamuxHeader(std::span<const uint8_t, YAMUX_HEADER_SIZE> b) {
  if (b[0] != 0) return fail("The peer sent a yamux frame of an unknown version.");
  if (b[1] > 3) return fail("The peer sent a yamux frame of an unknown type.");
  return YamuxHeader{static_cast<YamuxType>(b[1]), static_cast<uint16_t>((b[2] << 8) | b[3]), get32(&b[4]),
                     get32(&b[8])};
}

// ---- session ----

YamuxSession::YamuxSession(std::unique_ptr<ByteStream> conn, bool client, std::shared_ptr<MemoryAccount> memory)
    : conn_(std::move(conn)),
      client_(client),
      memory_(std::move(memory)),
      inbox_(new uint8_t[YAMUX_READ_BUFFER]),
      nextId_(client ? 1 : 2) {}

std::shared_ptr<YamuxSession> YamuxSession::create(std::unique_ptr<ByteStream> conn, bool client,
                                                   std::shared_ptr<MemoryAccount> memory) {
  return std::shared_ptr<YamuxSession>(new YamuxSession(std::move(conn), client, std::move(memory)));
}

YamuxSession::~YamuxSession() {
  // The threads hold a reference, so the last one may be dropped on one of them.
  for (std::thread* t : {&reader_, &writer_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

Status YamuxSession::start(InboundHandler onInbound, ClosedHandler onClosed) {
  onInbound_ = std::move(onInbound);
  onClosed_ = std::move(onClosed);
  auto self = shared_from_this();
  auto writer = startThread([self] { self->writeLoop(); });
  if (!writer) {
    std::lock_guard lock(mutex_);
    writerFinished_ = true;
    endLocked(writer.error().text());
    conn_->reset();
    return std::unexpected(writer.error());
  }
  writer_ = std::move(*writer);
  auto reader = startThread([self] { self->readLoop(); });
  if (!reader) {
    {
      std::lock_guard lock(mutex_);
      endLocked(reader.error().text());
    }
    conn_->reset();
    writer_.join();
    return std::unexpected(reader.error());
  }
  reader_ = std::move(*reader);
  return {};
}

void YamuxSession::enqueueLocked(const YamuxHeader& header, std::span<const uint8_t> payload) {
  if (dead_ || writerStop_) return;
  size_t size = YAMUX_HEADER_SIZE + payload.size();
  if (queuedBytes_ + size > YAMUX_MAX_QUEUED_BYTES + YAMUX_CONTROL_QUEUE_SLACK) {
    // Stream writers wait below YAMUX_MAX_QUEUED_BYTES, so only control frames get here.
    queue_.clear();
    queuedBytes_ = 0;
    endLocked("The peer does not read what we send.");
    conn_->reset();
    return;
  }
  auto h = encodeYamuxHeader(header);
  if (queue_.empty() || queue_.back().size() + size > COALESCE_LIMIT) {
    queue_.emplace_back();
    queue_.back().reserve(std::max(size, std::min<size_t>(COALESCE_LIMIT, 256)));
  }
  auto& frame = queue_.back();
  frame.insert(frame.end(), h.begin(), h.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  queuedBytes_ += size;
  // Whoever is writing looks at the queue when done.
  if (!writing_) writerWake_.notify_one();
}

void YamuxSession::endLocked(const std::string& reason) {
  if (dead_) return;
  dead_ = true;
  endReason_ = reason;
  for (auto& [id, st] : streams_) {
    st->readable.notify_all();
    st->writable.notify_all();
  }
  writerWake_.notify_all();
  queueSpace_.notify_all();
  pong_.notify_all();
}

void YamuxSession::protocolErrorLocked() {
  // The GoAway goes out before the writer stops; then the session ends.
  enqueueLocked({YamuxType::GoAway, 0, 0, GOAWAY_PROTOCOL_ERROR});
  goAwaySent_ = true;
  writerStop_ = true;
  writerWake_.notify_all();
}

void YamuxSession::removeIfDoneLocked(YamuxStreamState& st) {
  if (st.reset || (st.localFin && st.remoteFin)) forgetLocked(st);
}

void YamuxSession::forgetLocked(YamuxStreamState& st) {
  windowGrowth_ -= st.window - YAMUX_WINDOW;
  st.window = YAMUX_WINDOW;
  streams_.erase(st.id);
  if (st.lingerUntil) {
    auto [from, to] = lingering_.equal_range(*st.lingerUntil);
    for (auto it = from; it != to; ++it) {
      if (it->second == st.id) {
        lingering_.erase(it);
        break;
      }
    }
    st.lingerUntil.reset();
  }
}

void YamuxSession::abandonLocked(YamuxStreamState& st) {
  if (st.abandoned) return;
  st.abandoned = true;
  if (st.buffered > 0) {
    st.receiveWindow += static_cast<uint32_t>(st.buffered);
    enqueueLocked({YamuxType::WindowUpdate, 0, st.id, static_cast<uint32_t>(st.buffered)});
  }
  for (auto& chunk : st.chunks) recycleLocked(std::move(chunk));
  st.chunks.clear();
  st.frontOffset = 0;
  st.releaseMemory(st.charged);
  st.buffered = 0;
  st.readable.notify_all();
}

void YamuxSession::reapLingeringLocked() {
  auto now = std::chrono::steady_clock::now();
  while (!lingering_.empty() && lingering_.begin()->first <= now) {
    uint32_t id = lingering_.begin()->second;
    lingering_.erase(lingering_.begin());
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    auto st = it->second;  // forgetLocked drops the table's reference
    st->lingerUntil.reset();
    st->reset = true;
    enqueueLocked({YamuxType::WindowUpdate, yamux_flag::RST, st->id, 0});
    forgetLocked(*st);
  }
}

Status YamuxSession::drain(uint32_t length) {
  if (length > MAX_DRAIN) return fail("The peer sent an oversized yamux frame.");
  std::vector<uint8_t> sink(std::min<uint32_t>(length, 64 * 1024));
  while (length > 0) {
    size_t n = std::min<size_t>(length, sink.size());
    if (auto ok = receive(std::span(sink).first(n)); !ok) return ok;
    length -= static_cast<uint32_t>(n);
  }
  return {};
}

Status YamuxSession::receive(std::span<uint8_t> out) {
  size_t have = std::min(out.size(), inEnd_ - inStart_);
  std::memcpy(out.data(), inbox_.get() + inStart_, have);
  inStart_ += have;
  out = out.subspan(have);
  if (out.empty()) return {};
  // The inbox is empty: what arrived so far is delivered before the reader may block.
  inStart_ = inEnd_ = 0;
  wakeReaders();
  if (out.size() >= YAMUX_READ_BUFFER / 2) return readExact(*conn_, out);
  while (inEnd_ < out.size()) {
    auto n = conn_->read(std::span(inbox_.get() + inEnd_, YAMUX_READ_BUFFER - inEnd_));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("The stream ended early.");
    inEnd_ += *n;
  }
  std::memcpy(out.data(), inbox_.get(), out.size());
  inStart_ = out.size();
  return {};
}

YamuxChunk YamuxSession::chunkLocked(size_t size) {
  // Payloads of at least half YAMUX_POOLED_CHUNK are read into buffers of that size, which the session
  // keeps for reuse once read: a bulk transfer allocates, frees and faults in no memory per frame.
  // Smaller payloads get buffers of their own size, so a buffer never holds more than twice the
  // payload its stream is charged for.
  if (size < YAMUX_POOLED_CHUNK / 2 || size > YAMUX_POOLED_CHUNK) return {std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, false};
  if (spareChunks_.empty()) return {std::unique_ptr<uint8_t[]>(new uint8_t[YAMUX_POOLED_CHUNK]), size, true};
  YamuxChunk chunk{std::move(spareChunks_.back()), size, true};
  spareChunks_.pop_back();
  return chunk;
}

void YamuxSession::recycleLocked(YamuxChunk&& chunk) {
  if (chunk.pooled && spareChunks_.size() < YAMUX_SPARE_CHUNKS) spareChunks_.push_back(std::move(chunk.bytes));
}

void YamuxSession::wakeReaders() {
  for (auto& st : toWake_) st->readable.notify_all();
  toWake_.clear();
}

void YamuxSession::readLoop() {
  std::string reason;
  for (;;) {
    std::array<uint8_t, YAMUX_HEADER_SIZE> raw;
    if (auto ok = receive(raw); !ok) {
      reason = ok.error().text();
      break;
    }
    auto header = decodeYamuxHeader(raw);
    if (!header) {
      std::lock_guard lock(mutex_);
      protocolErrorLocked();
      reason = header.error().text();
      break;
    }
    if (header->type == YamuxType::Ping) {
      std::lock_guard lock(mutex_);
      if (header->flags == yamux_flag::SYN) {
        enqueueLocked({YamuxType::Ping, yamux_flag::ACK, 0, header->length});
      } else if (header->flags == yamux_flag::ACK) {
        pongId_ = header->length;
        pong_.notify_all();
      }
      continue;
    }
    if (header->type == YamuxType::GoAway) {
      std::lock_guard lock(mutex_);
      goAwayReceived_ = true;
      continue;
    }
    std::vector<std::shared_ptr<YamuxStream>> inbound;
    if (auto ok = handleStreamFrame(*header, inbound); !ok) {
      reason = ok.error().text();
      break;
    }
    for (auto& s : inbound) {
      if (onInbound_) onInbound_(std::move(s));
    }
  }
  {
    std::unique_lock lock(mutex_);
    writerStop_ = true;
    writerWake_.notify_all();
    // Let a GoAway we queued reach the peer before the connection goes, but never wait on a peer
    // that has stopped reading.
    writerDone_.wait_for(lock, std::chrono::seconds(1), [&] { return writerFinished_; });
    endLocked(reason);
    reason = endReason_;  // the first cause, when something else ended the session before the reader
  }
  conn_->reset();
  wakeReaders();
  if (onClosed_) onClosed_(reason);
}

Status YamuxSession::handleStreamFrame(const YamuxHeader& h, std::vector<std::shared_ptr<YamuxStream>>& inbound) {
  std::unique_lock lock(mutex_);
  const auto protocolError = [&](const char* why) {
    protocolErrorLocked();
    return fail(why);
  };
  if (h.streamId == 0) return protocolError("The peer sent a stream frame on the session's ID.");
  if (h.flags & yamux_flag::SYN) {
    bool ours = (h.streamId % 2 == 1) == client_;
    if (ours) return protocolError("The peer opened a stream with an ID of the wrong parity.");
    if (h.streamId <= lastInboundId_ || streams_.count(h.streamId)) {
      return protocolError("The peer reused a stream ID.");
    }
    lastInboundId_ = h.streamId;
    if (goAwaySent_ || streams_.size() >= YAMUX_MAX_STREAMS) {
      enqueueLocked({YamuxType::WindowUpdate, yamux_flag::RST, h.streamId, 0});
      lock.unlock();
      return h.type == YamuxType::Data ? drain(h.length) : Status{};
    }
    auto st = std::make_shared<YamuxStreamState>(memory_);
    st->id = h.streamId;
    streams_[h.streamId] = st;
    enqueueLocked({YamuxType::WindowUpdate, yamux_flag::ACK, h.streamId, 0});
    inbound.push_back(std::make_shared<YamuxStream>(shared_from_this(), st));
  }
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) {
    lock.unlock();
    return h.type == YamuxType::Data ? drain(h.length) : Status{};
  }
  std::shared_ptr<YamuxStreamState> st = it->second;
  if (h.type == YamuxType::WindowUpdate && !(h.flags & yamux_flag::RST)) {
    st->sendWindow += h.length;
    if (st->sendWindow > UINT32_MAX) return protocolError("The peer granted a window beyond 4 GiB.");
    st->writable.notify_all();
  }
  if (h.type == YamuxType::Data && h.length > 0) {
    if (h.length > st->receiveWindow) return protocolError("The peer sent past its stream window.");
    st->receiveWindow -= h.length;
    auto payload = chunkLocked(h.length);
    lock.unlock();
    if (auto ok = receive(std::span(payload.bytes.get(), payload.size)); !ok) return ok;
    lock.lock();
    if (st->abandoned || st->reset || st->remoteFin) {
      recycleLocked(std::move(payload));
      // Nobody will read it: hand the credit straight back so the peer can finish.
      if (!st->reset && !st->remoteFin) {
        st->receiveWindow += h.length;
        enqueueLocked({YamuxType::WindowUpdate, 0, st->id, h.length});
      }
    } else if (memory_ && !memory_->reserve(payload.size + CHUNK_OVERHEAD)) {
      // No memory left for this peer's data: the stream goes, the session stays.
      recycleLocked(std::move(payload));
      st->reset = true;
      enqueueLocked({YamuxType::WindowUpdate, yamux_flag::RST, st->id, 0});
      forgetLocked(*st);
      st->readable.notify_all();
      st->writable.notify_all();
      return {};
    } else {
      st->buffered += payload.size;
      st->charged += payload.size + CHUNK_OVERHEAD;
      st->chunks.push_back(std::move(payload));
      if (toWake_.empty() || toWake_.back() != st) toWake_.push_back(st);
    }
  }
  if (h.flags & yamux_flag::FIN) {
    st->remoteFin = true;
    st->readable.notify_all();
    removeIfDoneLocked(*st);
  }
  if (h.flags & yamux_flag::RST) {
    st->reset = true;
    st->readable.notify_all();
    st->writable.notify_all();
    forgetLocked(*st);
  }
  return {};
}

void YamuxSession::writeLoop() {
  std::vector<uint8_t> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // A stream writing its own frames goes first; the queue follows them. Between batches, the
      // dropped streams whose time is up are reset.
      for (;;) {
        reapLingeringLocked();
        if (dead_ || (!writing_ && (!queue_.empty() || writerStop_))) break;
        if (lingering_.empty()) {
          writerWake_.wait(lock);
        } else {
          // A copy: the wait reads its deadline again on waking, and the reader may have erased the
          // entry meanwhile.
          const auto due = lingering_.begin()->first;
          writerWake_.wait_until(lock, due);
        }
      }
      if (queue_.empty() || writing_) break;
      writing_ = true;
      batch.clear();
      while (!queue_.empty() && batch.size() < YAMUX_WRITE_BATCH) {
        auto& f = queue_.front();
        batch.insert(batch.end(), f.begin(), f.end());
        queuedBytes_ -= f.size();
        queue_.pop_front();
      }
      queueSpace_.notify_all();
    }
    auto ok = conn_->write(batch);
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) {
      endLocked(ok.error().text());
      break;
    }
  }
  std::lock_guard lock(mutex_);
  writerFinished_ = true;
  writerDone_.notify_all();
  // Nothing more goes out: end the connection so the reader stops too.
  conn_->reset();
}

Status YamuxSession::writeFrames(uint32_t id, std::span<const uint8_t> data) {
  std::array<std::array<uint8_t, YAMUX_HEADER_SIZE>, DIRECT_FRAMES> headers;
  std::array<std::span<const uint8_t>, 2 * DIRECT_FRAMES> pieces;
  size_t count = 0;
  for (size_t pos = 0, f = 0; pos < data.size(); ++f) {
    size_t n = std::min(data.size() - pos, YAMUX_MAX_FRAME_PAYLOAD);
    headers[f] = encodeYamuxHeader({YamuxType::Data, 0, id, static_cast<uint32_t>(n)});
    pieces[count++] = headers[f];
    pieces[count++] = data.subspan(pos, n);
    pos += n;
  }
  return conn_->writePieces(std::span(pieces).first(count));
}

Result<std::shared_ptr<MuxedStream>> YamuxSession::newStream() {
  auto s = openStream();
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<MuxedStream>(std::move(*s));
}

Result<std::shared_ptr<YamuxStream>> YamuxSession::openStream() {
  std::lock_guard lock(mutex_);
  if (dead_ || goAwaySent_) return fail("The connection is closed.");
  if (goAwayReceived_) return fail("The peer is closing the connection.");
  if (streams_.size() >= YAMUX_MAX_STREAMS) return fail("Too many streams are open on this connection.");
  if (nextId_ > UINT32_MAX - 2) return fail("The connection has run out of stream IDs.");
  auto st = std::make_shared<YamuxStreamState>(memory_);
  st->id = nextId_;
  nextId_ += 2;
  streams_[st->id] = st;
  enqueueLocked({YamuxType::WindowUpdate, yamux_flag::SYN, st->id, 0});
  return std::make_shared<YamuxStream>(shared_from_this(), st);
}

void YamuxSession::goAwayLocked() {
  if (!dead_ && !goAwaySent_) {
    enqueueLocked({YamuxType::GoAway, 0, 0, GOAWAY_NORMAL});
    goAwaySent_ = true;
  }
  if (!writerStop_) flushDeadline_ = std::chrono::steady_clock::now() + YAMUX_CLOSE_FLUSH;
  writerStop_ = true;
  writerWake_.notify_all();
}

void YamuxSession::goAway() {
  std::lock_guard lock(mutex_);
  goAwayLocked();
}

void YamuxSession::close() {
  // Callers may race (the host's close and the reaper of a dead connection); one joins, the others wait.
  std::lock_guard closing(closeMutex_);
  bool onWriter = writer_.get_id() == std::this_thread::get_id();
  {
    std::unique_lock lock(mutex_);
    goAwayLocked();
    // The GoAway goes out to a peer that reads; one that does not is not waited for.
    if (writer_.joinable() && !onWriter) {
      writerDone_.wait_until(lock, flushDeadline_, [&] { return writerFinished_; });
    }
  }
  // Cutting the connection first ends a writer blocked on a peer that does not read, and the reader.
  conn_->reset();
  if (writer_.joinable() && !onWriter) writer_.join();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  std::lock_guard lock(mutex_);
  endLocked("The connection was closed.");
}

bool YamuxSession::isClosed() const {
  std::lock_guard lock(mutex_);
  return dead_ || goAwaySent_ || goAwayReceived_;
}

size_t YamuxSession::streamCount() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

Result<std::chrono::nanoseconds> YamuxSession::ping(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (dead_) return fail("The connection is closed.");
  uint32_t id = ++pingId_;
  auto start = std::chrono::steady_clock::now();
  enqueueLocked({YamuxType::Ping, yamux_flag::SYN, 0, id});
  if (!pong_.wait_for(lock, timeout, [&] { return pongId_ == id || dead_; }) || pongId_ != id) {
    return fail("The peer did not answer the ping.");
  }
  return std::chrono::steady_clock::now() - start;
}

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

YamuxStream::~YamuxStream() {
  std::lock_guard lock(session_->mutex_);
  auto& st = *state_;
  if (st.reset || (st.localFin && st.remoteFin)) return;
  if (!st.localFin) {
    st.reset = true;
    session_->enqueueLocked({YamuxType::WindowUpdate, yamux_flag::RST, st.id, 0});
    session_->forgetLocked(st);
    return;
  }
  session_->abandonLocked(st);
  // The peer has until the write deadline to end its side; the writer thread resets it then.
  st.lingerUntil = st.writeDeadline != std::chrono::steady_clock::time_point::max()
                       ? st.writeDeadline
                       : std::chrono::steady_clock::now() + STREAM_LINGER;
  session_->lingering_.emplace(*st.lingerUntil, st.id);
  session_->writerWake_.notify_all();
}

uint32_t YamuxStream::id() const { return state_->id; }

void YamuxStream::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(session_->mutex_);
  state_->readDeadline = deadline;
  state_->readable.notify_all();
}

void YamuxStream::setWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(session_->mutex_);
  state_->writeDeadline = deadline;
  state_->writable.notify_all();
  session_->queueSpace_.notify_all();
}

void YamuxStream::closeRead() {
  std::lock_guard lock(session_->mutex_);
  session_->abandonLocked(*state_);
}

Result<size_t> YamuxStream::read(std::span<uint8_t> buffer) {
  std::unique_lock lock(session_->mutex_);
  auto& st = *state_;
  auto ready = [&] { return st.buffered > 0 || st.remoteFin || st.reset || st.abandoned || session_->dead_; };
  while (!ready()) {
    if (st.readDeadline == std::chrono::steady_clock::time_point::max()) {
      st.readable.wait(lock);
    } else if (st.readable.wait_until(lock, st.readDeadline) == std::cv_status::timeout && !ready()) {
      return fail("Reading the stream timed out.");
    }
  }
  if (st.buffered > 0) {
    size_t done = 0;
    size_t emptied = 0;
    while (done < buffer.size() && !st.chunks.empty()) {
      auto& front = st.chunks.front();
      size_t n = std::min(buffer.size() - done, front.size - st.frontOffset);
      std::memcpy(buffer.data() + done, front.bytes.get() + st.frontOffset, n);
      done += n;
      st.frontOffset += n;
      if (st.frontOffset == front.size) {
        session_->recycleLocked(std::move(front));
        st.chunks.pop_front();
        st.frontOffset = 0;
        ++emptied;
      }
    }
    st.buffered -= done;
    st.releaseMemory(done + emptied * CHUNK_OVERHEAD);
    st.consumed += static_cast<uint32_t>(done);
    // Credit returns once half the window is read: fewer updates, and the peer never runs dry.
    if (!st.remoteFin && !st.reset && st.consumed >= st.window / 2) {
      uint32_t grant = st.consumed;
      if (st.buffered == 0 && st.window < YAMUX_MAX_WINDOW) {
        size_t room = YAMUX_MAX_WINDOW_GROWTH - session_->windowGrowth_;
        auto grown = static_cast<uint32_t>(std::min<size_t>({2 * size_t{st.window}, YAMUX_MAX_WINDOW, st.window + room}));
        session_->windowGrowth_ += grown - st.window;
        grant += grown - st.window;
        st.window = grown;
      }
      st.receiveWindow += grant;
      session_->enqueueLocked({YamuxType::WindowUpdate, 0, st.id, grant});
      st.consumed = 0;
    }
    return done;
  }
  if (st.reset) return fail("The stream was reset.");
  if (st.abandoned) return fail("The stream is closed for reading.");
  if (st.remoteFin) return 0;
  return fail(session_->endReason_.empty() ? "The connection closed." : session_->endReason_);
}

Status YamuxStream::write(std::span<const uint8_t> data) {
  size_t pos = 0;
  std::unique_lock lock(session_->mutex_);
  auto& st = *state_;
  while (pos < data.size()) {
    // Both waits release the lock, so queue space is checked again after waiting for credit: many
    // streams woken at once must not all add a frame past the limit.
    bool inTime = true;
    for (;;) {
      inTime = waitToWrite(session_->queueSpace_, lock, st, [&] {
        return session_->queuedBytes_ < YAMUX_MAX_QUEUED_BYTES || session_->dead_ || st.reset || st.localFin;
      });
      if (!inTime || st.reset || st.localFin || session_->dead_ || st.sendWindow > 0) break;
      inTime = waitToWrite(st.writable, lock, st,
                           [&] { return st.reset || st.localFin || session_->dead_ || st.sendWindow > 0; });
      if (!inTime) break;
    }
    if (st.reset) return fail("The stream was reset.");
    if (st.localFin) return fail("The stream is closed for writing.");
    if (session_->dead_ || session_->writerStop_) return fail("The connection closed.");
    if (!inTime) return fail("Writing the stream timed out.");
    if (!session_->writing_ && session_->queue_.empty()) {
      // Nothing waits to go out and nobody writes: this thread writes its frames itself, sealed from
      // the caller's buffer, instead of copying them into the queue and waking the writer thread.
      size_t n = std::min({data.size() - pos, static_cast<size_t>(st.sendWindow),
                           DIRECT_FRAMES * YAMUX_MAX_FRAME_PAYLOAD});
      st.sendWindow -= n;
      session_->writing_ = true;
      lock.unlock();
      auto ok = session_->writeFrames(st.id, data.subspan(pos, n));
      lock.lock();
      session_->writing_ = false;
      if (!session_->queue_.empty() || session_->writerStop_) session_->writerWake_.notify_one();
      if (!ok) {
        session_->endLocked(ok.error().text());
        session_->conn_->reset();
        return ok;
      }
      pos += n;
      continue;
    }
    size_t n = std::min({data.size() - pos, static_cast<size_t>(st.sendWindow), YAMUX_MAX_FRAME_PAYLOAD});
    st.sendWindow -= n;
    session_->enqueueLocked({YamuxType::Data, 0, st.id, static_cast<uint32_t>(n)}, data.subspan(pos, n));
    pos += n;
  }
  return {};
}

Status YamuxStream::closeWrite() {
  std::lock_guard lock(session_->mutex_);
  auto& st = *state_;
  if (st.reset) return fail("The stream was reset.");
  if (st.localFin) return {};
  if (session_->dead_) return fail("The connection closed.");
  st.localFin = true;
  session_->enqueueLocked({YamuxType::WindowUpdate, yamux_flag::FIN, st.id, 0});
  st.writable.notify_all();
  session_->queueSpace_.notify_all();
  session_->removeIfDoneLocked(st);
  return {};
}

void YamuxStream::reset() {
  std::lock_guard lock(session_->mutex_);
  auto& st = *state_;
  if (st.reset || (st.localFin && st.remoteFin)) return;
  st.reset = true;
  session_->enqueueLocked({YamuxType::WindowUpdate, yamux_flag::RST, st.id, 0});
  session_->forgetLocked(st);
  st.readable.notify_all();
  st.writable.notify_all();
  session_->queueSpace_.notify_all();
}

}  // namespace varbo::p2p
