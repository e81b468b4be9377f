/*
 * Joins two stream ends inside one process through two ring buffers, one per direction, that both
 * ends share. Each ring has its own mutex and one condition variable: a read waits on it for data,
 * a write for space, and every change of content or of a closed flag wakes both sides. The closed
 * flags are only ever set, so a direction once ended stays ended.
 */
#include "protocol/memory_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace varbo {

// One direction: a ring buffer written by one end and read by the other.
struct MemoryPipeEnd::Channel {
  explicit Channel(size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> ring;
  size_t head = 0;  // next byte to read
  size_t size = 0;  // bytes stored
  bool writerClosed = false;
  bool readerClosed = false;
  uint64_t totalRead = 0;
};

MemoryPipeEnd::MemoryPipeEnd(std::shared_ptr<Channel> incoming, std::shared_ptr<Channel> outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

MemoryPipeEnd::~MemoryPipeEnd() { close(); }

// Takes what is there, up to the size of `into`, without waiting to fill it. After the writer has
// closed, the bytes still stored are delivered first; only then does 0 mark the end of the stream.
Result<size_t> MemoryPipeEnd::read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) {
  Channel& c = *incoming_;
  std::unique_lock lock(c.mutex);
  bool ready = c.changed.wait_for(lock, idleLimit, [&] { return c.size > 0 || c.writerClosed || c.readerClosed; });
  // Tested before the data: once this end stops reading, even stored bytes are no longer
  // delivered.
  if (c.readerClosed) return fail("Stream closed.");
  if (!ready) return std::unexpected(idleError(idleLimit));
  if (c.size == 0) return size_t{0};
  size_t n = std::min(into.size(), c.size);
  // Two rounds when the data wraps: with a ring of 8, head 6 and 5 bytes stored, 2 come from the
  // end and 3 from the start, leaving head at 3.
  for (size_t i = 0; i < n;) {
    size_t chunk = std::min(n - i, c.ring.size() - c.head);
    std::copy_n(c.ring.begin() + static_cast<ptrdiff_t>(c.head), chunk, into.begin() + static_cast<ptrdiff_t>(i));
    c.head = (c.head + chunk) % c.ring.size();
    c.size -= chunk;
    i += chunk;
  }
  c.totalRead += n;
  c.changed.notify_all();
  return n;
}

// Stores the bytes piece by piece as space appears, and `idleLimit` starts anew for each piece. On
// failure, pieces already stored stay readable by the other end.
Status MemoryPipeEnd::write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) {
  Channel& c = *outgoing_;
  std::unique_lock lock(c.mutex);
  size_t done = 0;
  while (done < bytes.size()) {
    bool ready = c.changed.wait_for(lock, idleLimit,
                                    [&] { return c.size < c.ring.size() || c.writerClosed || c.readerClosed; });
    if (c.writerClosed || c.readerClosed) return fail("Stream closed.");
    if (!ready) return std::unexpected(idleError(idleLimit));
    size_t n = std::min(bytes.size() - done, c.ring.size() - c.size);
    size_t tail = (c.head + c.size) % c.ring.size();
    for (size_t i = 0; i < n;) {
      size_t chunk = std::min(n - i, c.ring.size() - tail);
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(done + i), chunk, c.ring.begin() + static_cast<ptrdiff_t>(tail));
      tail = (tail + chunk) % c.ring.size();
      i += chunk;
    }
    c.size += n;
    done += n;
    c.changed.notify_all();
  }
  return {};
}

void MemoryPipeEnd::close() {
  // One lock at a time: the other end has these channels in the opposite order, so holding both
  // could deadlock two simultaneous closes.
  for (Channel* c : {incoming_.get(), outgoing_.get()}) {
    std::lock_guard lock(c->mutex);
    if (c == outgoing_.get()) c->writerClosed = true;
    if (c == incoming_.get()) c->readerClosed = true;
    c->changed.notify_all();
  }
}

void MemoryPipeEnd::shutdownWrite() {
  std::lock_guard lock(outgoing_->mutex);
  outgoing_->writerClosed = true;
  outgoing_->changed.notify_all();
}

void MemoryPipeEnd::shutdownRead() {
  std::lock_guard lock(incoming_->mutex);
  incoming_->readerClosed = true;
  incoming_->changed.notify_all();
}

uint64_t MemoryPipeEnd::bytesRead() const {
  std::lock_guard lock(incoming_->mutex);
  return incoming_->totalRead;
}

std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> makeMemoryPipe(size_t capacity) {
  auto aToB = std::make_shared<MemoryPipeEnd::Channel>(capacity);
  auto bToA = std::make_shared<MemoryPipeEnd::Channel>(capacity);
  // Crossed over, so that what one end writes the other reads. Both share ownership, so a channel
  // outlasts whichever end is destroyed first.
  return {std::make_unique<MemoryPipeEnd>(bToA, aToB), std::make_unique<MemoryPipeEnd>(aToB, bToA)};
}

}  // namespace varbo
