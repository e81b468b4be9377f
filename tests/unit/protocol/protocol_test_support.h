#pragma once
// Computers and peers for exchanges inside one test process: a Computer is the settings, loggers,
// a ledger and the protocol of one machine; a ScriptedPeer is the test speaking the other side of a
// pipe by hand; Exchange runs two computers against each other and records what each side wrote.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "memory_ledger.h"
#include "protocol/byte_stream.h"
#include "protocol/memory_pipe.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

namespace varbo::testing {

// Long enough never to end a healthy exchange on a slow sanitizer build, short enough that a hang
// fails the test instead of the whole run.
inline constexpr std::chrono::milliseconds TEST_IDLE_LIMIT = std::chrono::seconds(20);

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
  std::string publicHex() const;
  std::string sign(std::string_view text) const;  // signature hex
};
KeyPair newKeyPair();

// Records every byte written through it, for transcripts.
class TapStream : public ByteStream {
 public:
  explicit TapStream(ByteStream& inner) : inner_(inner) {}
  Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds idleLimit) override {
    return inner_.read(into, idleLimit);
  }
  Status write(std::span<const uint8_t> bytes, std::chrono::milliseconds idleLimit) override;
  void close() override { inner_.close(); }
  std::string written();

 private:
  ByteStream& inner_;
  std::mutex mutex_;
  std::string written_;
};

template <class L = MemoryLedger>
struct Computer {
  explicit Computer(const KeyPair& root, bool hasRootKey = true, ProtocolLimits limits = {}) : keys(newKeyPair()) {
    switches.logProtocol = true;
    Keys k{keys.publicKey, keys.privateKey, std::nullopt};
    if (hasRootKey) k.rootKey = root.publicKey;
    settings.setKeys(k);
    protocol = std::make_unique<SyncProtocol>(settings, ledger, logging.protocolLogger, limits);
  }
  // Every line of the ring that contains `text`.
  std::vector<std::string> logLinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (int i = 0; i < logEntriesKept; ++i) {
      std::string entry = logging.logEntryAt(i);
      if (entry.find(text) != std::string::npos) out.push_back(entry);
    }
    return out;
  }

  KeyPair keys;
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
  L ledger;
  std::unique_ptr<SyncProtocol> protocol;
};

struct ExchangeResult {
  Status captain;
  Status other;
  std::string captainWrote;
  std::string otherWrote;
};

// Runs the captain on this thread and the other side on another, over a fresh pipe. Each side's
// end is half-closed when it returns, as a multiplexed stream's close sends only its end of data,
// and both are closed once both sides have returned: so a side that hangs up still lets the other
// write its last message and read the goodbye.
template <class C, class N>
ExchangeResult runExchange(C& captain, N& other) {
  auto [a, b] = makeMemoryPipe();
  TapStream tapA(*a);
  TapStream tapB(*b);
  ExchangeResult result;
  auto otherDone = std::async(std::launch::async, [&, end = b.get()] {
    BufferedStream stream(tapB, TEST_IDLE_LIMIT);
    auto status = other.protocol->runProtocolV1(stream, false);
    end->shutdownWrite();
    return status;
  });
  BufferedStream stream(tapA, TEST_IDLE_LIMIT);
  result.captain = captain.protocol->runProtocolV1(stream, true);
  a->shutdownWrite();
  result.other = otherDone.get();
  a->close();
  b->close();
  result.captainWrote = tapA.written();
  result.otherWrote = tapB.written();
  return result;
}

// The lines of a transcript after the first `skip` ones (the greeting, introduction and response).
std::string afterLines(const std::string& text, size_t skip);

// The test as the other side of a pipe: our side runs on its own thread.
class ScriptedPeer {
 public:
  ScriptedPeer();
  // Starts `run` on its own thread with a buffered stream over our end of the pipe.
  void start(std::function<Status(BufferedStream&)> run, std::chrono::milliseconds idleLimit = TEST_IDLE_LIMIT);
  // Our side's result; then closes our end, as the caller of an exchange does.
  Status result();

  void send(std::string_view bytes);
  std::string readLine();  // "" and failed() after a failure
  bool failed() const { return failed_; }
  // Reads our side's greeting and introduction; returns the challenge.
  std::string readIntroduction();
  // Everything our side writes until it closes its end.
  std::string readRest();

  std::unique_ptr<MemoryPipeEnd> ours;
  std::unique_ptr<MemoryPipeEnd> theirs;

 private:
  std::unique_ptr<BufferedStream> stream_;
  std::unique_ptr<BufferedReader> reader_;
  std::future<Status> running_;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace varbo::testing
