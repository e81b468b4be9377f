/*
 * Turns a raw byte stream into lines on the way in and batched writes on the way out. readLine
 * copies bytes from the buffer into the caller's line and calls fill only once the buffer is used
 * up, so a line may span several reads of the stream. The writer gathers small pieces until one no
 * longer fits, so the last ones reach the stream only through a closing flush.
 */
#include "protocol/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "util/duration.h"

namespace varbo {

Error idleError(std::chrono::milliseconds idleLimit) {
  return Error("No data moved on the stream for " + formatDuration(idleLimit) + ".");
}

Error lineTimeError(std::chrono::milliseconds idleLimit) {
  return Error("No whole line arrived within " + formatDuration(idleLimit) + ".");
}

BufferedReader::BufferedReader(ByteStream& stream, std::chrono::milliseconds idleLimit, size_t capacity)
    : stream_(stream), idleLimit_(idleLimit), buffer_(capacity, '\0') {}

bool BufferedReader::hasBufferedLine() const {
  return std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

void BufferedReader::setDeadline(std::chrono::steady_clock::time_point deadline, Error error) {
  deadline_ = deadline;
  deadlineError_ = std::move(error);
}

Status BufferedReader::fill(std::chrono::steady_clock::time_point lineDeadline, bool started) {
  using namespace std::chrono;
  begin_ = 0;
  end_ = 0;
  // On a tie the stage's deadline wins, so its own error is reported rather than the line's.
  const bool overall = deadline_ && *deadline_ <= lineDeadline;
  const auto until = overall ? *deadline_ : lineDeadline;
  auto timedOut = [&]() -> Status {
    if (overall) return std::unexpected(deadlineError_);
    return std::unexpected(started ? lineTimeError(idleLimit_) : idleError(idleLimit_));
  };
  const auto left = until - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return timedOut();
  // Rounded up, so the stream gives up no earlier than we do.
  auto got = stream_.read(std::span(reinterpret_cast<uint8_t*>(buffer_.data()), buffer_.size()), ceil<milliseconds>(left));
  if (!got) {
    // A failure at or after the deadline counts as our timeout; the stream's own idle error would
    // name the remaining wait, not the full limit.
    if (steady_clock::now() >= until) return timedOut();
    return std::unexpected(got.error());
  }
  if (*got == 0) return fail(std::string(END_OF_STREAM_ERROR));
  end_ = *got;
  bytesRead_ += *got;
  return {};
}

Status BufferedReader::readLine(std::string& line, size_t maxLineBytes) {
  line.clear();
  auto tooLong = [&] { return fail("Line longer than " + std::to_string(maxLineBytes) + " bytes."); };
  // Set at the line's first wait: most lines are already in the buffer, and a large transfer reads
  // hundreds of thousands of them.
  std::optional<std::chrono::steady_clock::time_point> lineDeadline;
  for (bool started = false;; started = true) {
    if (begin_ == end_) {
      // Kept across refills: with a 30 s limit and bytes arriving after 20 s, the next fill gets
      // only 10 s.
      if (!lineDeadline) lineDeadline = std::chrono::steady_clock::now() + idleLimit_;
      if (auto filled = fill(*lineDeadline, started); !filled) return filled;
    }
    const char* start = buffer_.data() + begin_;
    size_t available = end_ - begin_;
    auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    size_t take = newline ? static_cast<size_t>(newline - start) : available;
    // The limit counts the line feed, so a line may hold at most maxLineBytes - 1 bytes before it.
    if (line.size() + take + 1 > maxLineBytes) {
      if (newline || line.size() + take >= maxLineBytes) return tooLong();
    }
    // With a limit of 10, nine bytes without a line feed get here; a line feed next completes the
    // line (take is 0), any other byte fails above.
    line.append(start, take);
    if (newline) {
      begin_ += take + 1;
      return {};
    }
    begin_ = end_;
  }
}

BufferedWriter::BufferedWriter(ByteStream& stream, std::chrono::milliseconds idleLimit, size_t capacity)
    : stream_(stream), idleLimit_(idleLimit), capacity_(capacity) {
  buffer_.reserve(capacity);
}

Status BufferedWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  // Earlier bytes must leave first to keep the order: with 4000 of 4096 bytes held, adding 200
  // sends the 4000 and buffers the 200.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  // Larger than the buffer: copying it through the buffer would only add work.
  return stream_.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), idleLimit_);
}

Status BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto written =
      stream_.write(std::span(reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()), idleLimit_);
  // Cleared on failure too, since a retry could send again bytes the stream had already taken.
  buffer_.clear();
  return written;
}

}  // namespace varbo
