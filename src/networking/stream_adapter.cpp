#include "networking/stream_adapter.h"

namespace varbo {

using Clock = std::chrono::steady_clock;

P2pByteStream::P2pByteStream(std::shared_ptr<p2p::Stream> stream) : stream_(std::move(stream)) {}

P2pByteStream::~P2pByteStream() { close(); }

Result<size_t> P2pByteStream::read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) {
  idleLimitMs_ = idleLimit.count();
  auto deadline = Clock::now() + idleLimit;
  stream_->setReadDeadline(deadline);
  auto got = stream_->read(into);
  // The stream's own timeout text differs; every stream of the protocol reports idleness alike.
  if (!got && Clock::now() >= deadline) return std::unexpected(idleError(idleLimit));
  return got;
}

Status P2pByteStream::write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) {
  if (closed_) return fail("The stream is closed.");
  idleLimitMs_ = idleLimit.count();
  auto deadline = Clock::now() + idleLimit;
  stream_->setWriteDeadline(deadline);
  Status status = stream_->write(bytes);
  if (!status && Clock::now() >= deadline) {
    // Part of the bytes may have gone: the other side must not take a cut message for a whole one.
    stream_->reset();
    return std::unexpected(idleError(idleLimit));
  }
  return status;
}

void P2pByteStream::close() {
  if (closed_.exchange(true)) return;
  if (auto limit = idleLimitMs_.load(); limit > 0) {
    stream_->setWriteDeadline(Clock::now() + std::chrono::milliseconds(limit));
  }
  (void)stream_->close();
}

}  // namespace varbo
