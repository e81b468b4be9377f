// Feeds arbitrary bytes to one side of a sync exchange as what the other side says. The first byte
// picks the side and the stage (from the greeting, or right after authentication, as captain or as
// the other side) and how finely the bytes arrive; what this side writes is discarded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "memory_ledger.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

namespace {

using namespace varbo;

// The input as a stream that ends with it, in pieces of a chosen size.
class ScriptStream : public ByteStream {
 public:
  ScriptStream(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  Result<size_t> read(std::span<uint8_t> into, std::chrono::milliseconds) override {
    size_t n = std::min({into.size(), size_ - at_, piece_});
    std::copy_n(data_ + at_, n, into.begin());
    at_ += n;
    return n;
  }
  Status write(std::span<const uint8_t>, std::chrono::milliseconds) override { return {}; }
  void close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

struct Fixture {
  Fixture() {
    auto own = generateKeyPair().value();
    auto root = generateKeyPair().value();
    settings.setKeys(Keys{own.first, own.second, root.first});
  }
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
};

// Small bounds so that the fuzzer reaches them: half the budget holds 25 signatures to fetch, fewer
// than a list may name, so lists also arrive in parts.
constexpr ProtocolLimits LIMITS{.maxLineBytes = 4096, .maxListedSignatures = 64, .memoryBudget = 4096,
                                .getWindow = 4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  size_t piece = size_t{1} << (mode >> 4);  // 1 to 32768 bytes per read
  ScriptStream stream(data + 1, size - 1, piece);
  BufferedStream other(stream, std::chrono::seconds(1));
  // A fresh ledger per input, so every run starts from the same state.
  testing::MemoryLedger ledger;
  ledger.add({testing::fakeTransaction("a"), testing::fakeTransaction("b")});
  SyncProtocol protocol(fixture->settings, ledger, fixture->logging.protocolLogger, LIMITS);
  switch (mode & 3) {
    case 0: (void)protocol.runProtocolV1(other, false); break;
    case 1: (void)protocol.runProtocolV1(other, true); break;
    case 2: (void)protocol.reconcileForTesting(other, false, "peer"); break;
    case 3: (void)protocol.reconcileForTesting(other, true, "peer"); break;
  }
  return 0;
}
