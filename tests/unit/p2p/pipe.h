/*
 * Each direction has its own buffer: a write appends to one under its lock and wakes the reader
 * blocked on the other end. Writes never wait for room, so one thread can write and then read.
 * Both ends share ownership of the buffers, so queued bytes outlive the end that sent them.
 */
#pragma once
// An in-memory duplex pipe of two ByteStreams, for running protocol sides against each other.

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "p2p/byte_stream.h"

namespace varbo::p2p::testing {

struct PipeBuffer {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  bool closed = false;
  bool reset = false;
};

class PipeEnd : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Dropping an end wakes a peer blocked in read and makes its later writes fail.
  ~PipeEnd() override { reset(); }
  Result<size_t> read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(in_->mutex);
    in_->cv.wait(lock, [&] { return !in_->bytes.empty() || in_->closed || in_->reset; });
    // Bytes already sent stay readable after a reset, as after a socket shutdown.
    if (in_->bytes.empty() && in_->reset) return fail("The pipe was reset.");
    // May return less than asked: with 10 bytes queued, a 4-byte buffer takes 4 and leaves 6. Zero
    // for a non-empty buffer means closed and drained.
    size_t n = std::min(buffer.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Status write(std::span<const uint8_t> data) override {
    std::lock_guard lock(out_->mutex);
    if (out_->closed || out_->reset) return fail("The pipe is closed.");
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->cv.notify_all();
    return {};
  }
  Status closeWrite() override {
    std::lock_guard lock(out_->mutex);
    out_->closed = true;
    out_->cv.notify_all();
    return {};
  }
  void reset() override {
    // Locks one buffer at a time, so two ends resetting together, in opposite orders, cannot
    // deadlock.
    for (auto* b : {in_.get(), out_.get()}) {
      std::lock_guard lock(b->mutex);
      b->reset = true;
      b->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<PipeBuffer> in_, out_;
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> makePipe() {
  auto a = std::make_shared<PipeBuffer>();
  auto b = std::make_shared<PipeBuffer>();
  // Crossed over: what one end writes, the other reads.
  return {std::make_unique<PipeEnd>(a, b), std::make_unique<PipeEnd>(b, a)};
}

}  // namespace varbo::p2p::testing
