#include "networking/stream_adapter.h"

#include "util/thread_start.h"

namespace varbo {

using Clock = std::chrono::steady_clock;

P2pByteStream::P2pByteStream(std::shared_ptr<p2p::Stream> stream) : stream_(std::move(stream)) {}

P2pByteStream::~P2pByteStream() {
  close();
  if (watchdog_.joinable()) watchdog_.join();
}

Result<size_t> P2pByteStream::read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) {
  auto deadline = Clock::now() + idleLimit;
  stream_->setReadDeadline(deadline);
  auto got = stream_->read(into);
  // The stream's own timeout text differs; every stream of the protocol reports idleness alike.
  if (!got && Clock::now() >= deadline) return std::unexpected(idleError(idleLimit));
  return got;
}

Status P2pByteStream::write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("The stream is closed.");
    writeDeadline_ = Clock::now() + idleLimit;
    writeTimedOut_ = false;
    // Started on the first write: most exchanges end before any write ever waits.
    // Refused a thread, the write goes on without its idle limit rather than fail.
    if (!watchdog_.joinable()) {
      if (auto thread = startThread([this] { watch(); })) watchdog_ = std::move(*thread);
    }
  }
  wake_.notify_all();
  Status status = stream_->write(bytes);
  std::lock_guard lock(mutex_);
  writeDeadline_.reset();
  if (writeTimedOut_) return std::unexpected(idleError(idleLimit));
  return status;
}

void P2pByteStream::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  wake_.notify_all();
  (void)stream_->closeWrite();
  stream_->reset();
}

void P2pByteStream::watch() {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    if (!writeDeadline_) {
      wake_.wait(lock);
      continue;
    }
    auto deadline = *writeDeadline_;
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && writeDeadline_ == deadline) {
      writeTimedOut_ = true;
      writeDeadline_.reset();
      stream_->reset();
    }
  }
}

}  // namespace varbo
