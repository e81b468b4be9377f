// The buffered reader and writer over the in-memory pipe.

#include <gtest/gtest.h>

#include <thread>

#include "protocol/byte_stream.h"
#include "protocol/memory_pipe.h"

namespace varbo {
namespace {

using namespace std::chrono_literals;
// Long enough that a passing test does not reach it; a read or write that wrongly blocks fails
// after 20 seconds instead of hanging.
constexpr auto IDLE = std::chrono::milliseconds(std::chrono::seconds(20));

TEST(BufferedStreams, LinesCrossBufferBoundariesAndKeepCarriageReturns) {
  auto [a, b] = makeMemoryPipe();
  BufferedWriter writer(*a, IDLE, 16);
  std::string longLine(100, 'x');
  ASSERT_TRUE(writer.write("one\r\n" + longLine + "\n\nlast"));
  ASSERT_TRUE(writer.flush());
  // Ends the stream after "last", so the fourth readLine meets the end instead of waiting out the
  // idle limit.
  a->shutdownWrite();
  // Seven bytes is far less than the 101-byte line, so one line has to be assembled over many
  // refills.
  BufferedReader reader(*b, IDLE, 7);
  std::string line;
  ASSERT_TRUE(reader.readLine(line, 1000));
  EXPECT_EQ(line, "one\r");
  ASSERT_TRUE(reader.readLine(line, 1000));
  EXPECT_EQ(line, longLine);
  ASSERT_TRUE(reader.readLine(line, 1000));
  EXPECT_EQ(line, "");
  // Bytes without a line feed before the end are no line.
  auto last = reader.readLine(line, 1000);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "End of stream.");
  EXPECT_EQ(reader.bytesRead(), 5 + 101 + 1 + 4u);
}

TEST(BufferedStreams, LineLimitIsExactAcrossBuffers) {
  for (size_t length : {9u, 10u, 11u}) {
    auto [a, b] = makeMemoryPipe();
    std::string text(length, 'y');
    ASSERT_TRUE(a->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), IDLE));
    ASSERT_TRUE(a->write(std::span(reinterpret_cast<const uint8_t*>("\n"), 1), IDLE));
    BufferedReader reader(*b, IDLE, 4);
    std::string line;
    auto read = reader.readLine(line, 10);  // nine bytes and the line feed fit
    if (length < 10) {
      EXPECT_TRUE(read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), "Line longer than 10 bytes.");
    }
  }
}

TEST(BufferedStreams, WriterHoldsBytesUntilFlushOrFull) {
  auto [a, b] = makeMemoryPipe();
  BufferedWriter writer(*a, IDLE, 8);
  ASSERT_TRUE(writer.write("abc"));
  EXPECT_EQ(writer.buffered(), 3u);
  EXPECT_EQ(b->bytesRead(), 0u);
  ASSERT_TRUE(writer.write("defghijkl"));  // does not fit: the buffer goes out, then the rest directly
  ASSERT_TRUE(writer.flush());
  a->shutdownWrite();
  BufferedReader reader(*b, IDLE);
  std::string line;
  // The 12 bytes hold no line feed, so this fails, but only after reading to the end, which makes
  // the count below the total written, 3 + 9.
  EXPECT_FALSE(reader.readLine(line, 100));
  EXPECT_EQ(reader.bytesRead(), 12u);
}

TEST(MemoryPipe, CloseEndsBothDirectionsAndWakesABlockedReader) {
  auto [a, b] = makeMemoryPipe();
  std::thread closer([&] { a->close(); });
  uint8_t byte;
  auto read = b->read(std::span(&byte, 1), IDLE);  // woken by the close, long before the idle limit
  // Joined before the first ASSERT, which returns on failure: destroying a joinable thread would
  // terminate the process.
  closer.join();
  ASSERT_TRUE(read);
  // The other end's close reads as a plain end of stream, zero bytes without an error, whereas
  // writing to it fails.
  EXPECT_EQ(*read, 0u);
  auto written = b->write(std::span(&byte, 1), IDLE);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Stream closed.");
  auto own = a->read(std::span(&byte, 1), IDLE);
  ASSERT_FALSE(own);
}

TEST(MemoryPipe, FullPipeBlocksTheWriterUntilTheIdleLimit) {
  auto [a, b] = makeMemoryPipe(4);
  std::string text = "12345";
  auto written = a->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 20ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), idleError(20ms).text());
  uint8_t got[8];
  auto read = b->read(got, IDLE);
  ASSERT_TRUE(read);
  // The failed write is not undone: the four bytes that fitted stay readable, and only the fifth
  // was refused.
  EXPECT_EQ(*read, 4u);
}

}  // namespace
}  // namespace varbo
