// The connection upgrade's parsers of peer bytes: multistream-select messages (as responder) and
// Noise handshake messages (as responder and as initiator, including the libp2p payload).

#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/multistream.h"
#include "p2p/noise.h"

using namespace varbo;
using namespace varbo::p2p;

namespace {
class Script : public ByteStream {
 public:
  Script(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  Result<size_t> read(std::span<uint8_t> buffer) override {
    size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(std::span<const uint8_t>) override { return {}; }
  Status closeWrite() override { return {}; }
  void reset() override {}

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    Script script(data, size);
    (void)multistreamHandle(script, [](std::string_view p) { return p == "/noise"; });
  }
  {
    Script script(data, size);
    (void)multistreamSelect(script, {"/noise", "/tls/1.0.0"});
  }
  static const PrivateKey identity = PrivateKey::generateEd25519();
  // As responder: message 1 from the bytes, then message 3 from the same bytes' tail.
  (void)noiseHandshake(std::make_unique<Script>(data, size), identity, false, std::nullopt);
  // As initiator: message 2 from the bytes.
  (void)noiseHandshake(std::make_unique<Script>(data, size), identity, true, std::nullopt);
  return 0;
}
