/*
 * Signs test texts, records what a stream wrote, and lets a test play one end of a memory pipe. A
 * scripted peer runs the side under test on its own thread after start, while the test sends and
 * reads lines through the other end; result then waits for that thread.
 */
#include "protocol_test_support.h"

#include <sodium.h>

#include "util/hex.h"

namespace varbo::testing {

std::string KeyPair::publicHex() const { return toHex(publicKey); }

std::string KeyPair::sign(std::string_view text) const {
  uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       privateKey.data());
  return toHex(signature);
}

KeyPair newKeyPair() {
  auto pair = generateKeyPair();
  return KeyPair{pair->first, pair->second};
}

// Bytes enter the transcript only after the inner write succeeded. The mutex is not held during
// that write, so written() need not wait for it.
Status TapStream::write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) {
  auto status = inner_.write(bytes, idleLimit);
  if (status) {
    std::lock_guard lock(mutex_);
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return status;
}

std::string TapStream::written() {
  std::lock_guard lock(mutex_);
  return written_;
}

// With skip 2, "a\nb\nc\n" gives "c\n"; a text with fewer newlines than skip gives "".
std::string afterLines(const std::string& text, size_t skip) {
  size_t at = 0;
  for (size_t i = 0; i < skip && at != std::string::npos; ++i) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : text.substr(at);
}

ScriptedPeer::ScriptedPeer() {
  auto [a, b] = makeMemoryPipe();
  ours = std::move(a);
  theirs = std::move(b);
  reader_ = std::make_unique<BufferedReader>(*theirs, TEST_IDLE_LIMIT);
}

void ScriptedPeer::start(std::function<Status(BufferedStream&)> run, std::chrono::milliseconds idleLimit) {
  stream_ = std::make_unique<BufferedStream>(*ours, idleLimit);
  running_ = std::async(std::launch::async, [this, run] { return run(*stream_); });
}

// Blocks until the function given to start returns. The future is spent by get(), so call this
// once per start.
Status ScriptedPeer::result() {
  Status status = running_.get();
  ours->close();
  return status;
}

void ScriptedPeer::send(std::string_view bytes) {
  (void)theirs->write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), TEST_IDLE_LIMIT);
}

std::string ScriptedPeer::readLine() {
  std::string line;
  if (!reader_->readLine(line, MAX_PROTOCOL_LINE)) {
    failed_ = true;
    return "";
  }
  return line;
}

// Reads exactly four lines. The trailing space in the prefix keeps "challenge-response" lines from
// matching.
std::string ScriptedPeer::readIntroduction() {
  std::string challenge;
  for (int i = 0; i < 4; ++i) {
    std::string line = readLine();
    if (line.starts_with("challenge ")) challenge = line.substr(10);
  }
  return challenge;
}

std::string ScriptedPeer::readRest() {
  std::string rest;
  for (;;) {
    std::string line;
    if (!reader_->readLine(line, SIZE_MAX)) return rest;
    rest += line + "\n";
  }
}

}  // namespace varbo::testing
