#pragma once
// The blocking byte-stream interface shared by raw connections, secure channels and muxed streams,
// and offered to protocol code (which can bind its own implementation, such as an in-memory pipe).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace varbo::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is available and returns how many were copied (at most
  // buffer.size()), 0 at the end of the stream, or an error (reset, timeout, broken connection).
  // One reader at a time.
  [[nodiscard]] virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
  // Blocks until all of `data` is accepted (flow control may hold it). One writer at a time.
  [[nodiscard]] virtual Status write(std::span<const uint8_t> data) = 0;
  // Writes the pieces in order, as write() would write them joined. The default joins them; a stream
  // that can seal or send them where they lie overrides it.
  [[nodiscard]] virtual Status writePieces(std::span<const std::span<const uint8_t>> pieces);
  // Ends this side's direction; the peer reads the end of the stream. Reading stays possible.
  [[nodiscard]] virtual Status closeWrite() = 0;
  // Aborts both directions at once; pending and later reads and writes fail. Any thread.
  virtual void reset() = 0;
};

// Reads exactly out.size() bytes; fails with "The stream ended early." on a premature end.
[[nodiscard]] Status readExact(ByteStream& stream, std::span<uint8_t> out);
inline Status writeAll(ByteStream& stream, std::string_view text) {
  return stream.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace varbo::p2p
