#pragma once
// The ordered, reliable byte stream that one sync exchange runs on, and the buffered reader and
// writer over it. The networking layer implements ByteStream over a multiplexed stream of a peer
// connection; tests use the in-memory pipe (protocol/memory_pipe.h).
//
// Threads: one exchange owns its stream, reader and writer and uses them from its own thread;
// close() alone may be called from any thread, to end a blocked read or write.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace varbo {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until at least one byte is stored into `into` (its count is returned), the other side
  // has ended its sending half and every byte has been read (0 is returned), or the stream fails.
  // If nothing arrives for `idleLimit`, fails with idleError(idleLimit). `into` is never empty.
  [[nodiscard]] virtual Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) = 0;
  // Blocks until every byte is handed to the stream or it fails. If the stream takes no byte for
  // `idleLimit` (the other side stopped reading), fails with idleError(idleLimit).
  [[nodiscard]] virtual Status write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) = 0;
  // Ends both directions: the other side reads every byte written before and then the end of the
  // stream, what it still sends is dropped, our later writes fail, and a read or write blocked on
  // this stream returns. Idempotent; any thread.
  virtual void close() = 0;
};

// The one error text of an idle stream, so every implementation reports the same sentence.
Error idleError(std::chrono::milliseconds idleLimit);

// The error of a read at the end of the stream before the awaited bytes.
inline constexpr std::string_view END_OF_STREAM_ERROR = "End of stream.";

// The error of a line that began to arrive but was not whole within the reader's idle limit: a
// peer trickling bytes does not keep an exchange alive.
Error lineTimeError(std::chrono::milliseconds idleLimit);

// Reads lines from a stream through a buffer of `capacity` bytes. A line longer than the caller's
// limit is an error: the reader never holds more than that limit plus its buffer, whatever the other
// side sends. Each line must arrive whole within `idleLimit` of the call that waits for it, however
// the bytes trickle in. The stream must outlive the reader.
class BufferedReader {
 public:
  BufferedReader(ByteStream& stream, std::chrono::milliseconds idleLimit, size_t capacity = 4096);

  // Reads up to and including the next "\n" and stores the line without it in `line`. Fails with
  // the stream's error, END_OF_STREAM_ERROR (also for bytes left without a "\n"), or "Line longer
  // than %d bytes." once `maxLineBytes` bytes have come without a "\n" (the limit counts the "\n").
  // When the idle limit runs out: idleError if no byte of the line came, else lineTimeError.
  [[nodiscard]] Status readLine(std::string& line, size_t maxLineBytes);

  // Until clearDeadline(), reads also end at `deadline`, failing with `error`: for a stage of an
  // exchange that has a time limit of its own.
  void setDeadline(std::chrono::steady_clock::time_point deadline, Error error);
  void clearDeadline() { deadline_.reset(); }

  // Whether a whole line waits in the buffer, so that readLine would not block.
  bool hasBufferedLine() const;
  // Bytes taken from the stream so far.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  // Refills the empty buffer, waiting until the line's deadline (or the stage's, if sooner); `started`:
  // some bytes of the line have come already.
  [[nodiscard]] Status fill(std::chrono::steady_clock::time_point lineDeadline, bool started);

  ByteStream& stream_;
  std::chrono::milliseconds idleLimit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Error deadlineError_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t bytesRead_ = 0;
};

// Collects writes in a buffer of `capacity` bytes and hands them to the stream when it is full or
// at flush(). A failed write drops what was buffered and returns the stream's error; later writes
// try the stream again. The stream must outlive the writer.
class BufferedWriter {
 public:
  BufferedWriter(ByteStream& stream, std::chrono::milliseconds idleLimit, size_t capacity = 4096);

  [[nodiscard]] Status write(std::string_view bytes);
  [[nodiscard]] Status flush();
  size_t buffered() const { return buffer_.size(); }

 private:
  ByteStream& stream_;
  std::chrono::milliseconds idleLimit_;
  size_t capacity_;
  std::string buffer_;
};

// The two buffered halves of one exchange over one stream: what runProtocolV1 speaks through.
struct BufferedStream {
  BufferedStream(ByteStream& stream, std::chrono::milliseconds idleLimit, size_t capacity = 4096)
      : reader(stream, idleLimit, capacity), writer(stream, idleLimit, capacity) {}

  BufferedReader reader;
  BufferedWriter writer;
};

}  // namespace varbo
