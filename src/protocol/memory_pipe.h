#pragma once
// An in-memory duplex byte stream: two ends, each reading what the other writes, through a bounded
// buffer per direction. It behaves as a network stream would for the protocol: a writer blocks while
// the other side does not read, close() ends both directions (as a reset: the other end's writes
// fail), shutdownWrite() ends one (as a multiplexed stream's close, which sends only its end of
// data), and an idle read or write fails with idleError. For tests, fuzzing and benchmarks of exchanges inside one process.

#include <cstddef>
#include <memory>
#include <utility>

#include "protocol/byte_stream.h"

namespace varbo {

// Bytes each direction holds before a writer blocks; about what a multiplexed network stream's
// receive window allows.
inline constexpr size_t MEMORY_PIPE_CAPACITY = 256 * 1024;

class MemoryPipeEnd : public ByteStream {
 public:
  struct Channel;

  MemoryPipeEnd(std::shared_ptr<Channel> incoming, std::shared_ptr<Channel> outgoing);
  ~MemoryPipeEnd() override;

  [[nodiscard]] Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) override;
  [[nodiscard]] Status write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) override;
  void close() override;
  // Ends only this end's sending half, as a half-closed socket: the other end reads what was
  // written and then the end of the stream, and may still write to this end.
  void shutdownWrite();
  // Stops this end reading, as a peer that has gone away while leaving its sending half open: the
  // other end's writes fail, its reads still wait for data.
  void shutdownRead();

  // Bytes this end has read so far. Any thread.
  uint64_t bytesRead() const;

 private:
  std::shared_ptr<Channel> incoming_;
  std::shared_ptr<Channel> outgoing_;
};

// Two connected ends; either may be used and closed on its own thread.
std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> makeMemoryPipe(
    size_t capacity = MEMORY_PIPE_CAPACITY);

}  // namespace varbo
