// A yamux session fed whatever a peer might send: frames of every type, flags and length, for
// streams known and unknown. Inbound streams are read and written a little, then dropped.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "p2p/yamux.h"

using namespace varbo;
using namespace varbo::p2p;

namespace {
// The peer's bytes, then the end of the connection; what the session writes is discarded.
class Script : public ByteStream {
 public:
  Script(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  Result<size_t> read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mutex_);
    size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    if (reset_ && n == 0) return fail("reset");
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(std::span<const uint8_t>) override { return {}; }
  Status closeWrite() override { return {}; }
  void reset() override {
    std::lock_guard lock(mutex_);
    reset_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  bool reset_ = false;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= YAMUX_HEADER_SIZE) (void)decodeYamuxHeader(std::span<const uint8_t, YAMUX_HEADER_SIZE>(data, YAMUX_HEADER_SIZE));
  auto session = YamuxSession::create(std::make_unique<Script>(data, size), size % 2 == 0);
  (void)session->start(
      [](std::shared_ptr<YamuxStream> s) {
        uint8_t reply[3] = {'o', 'k', '\n'};
        (void)s->write(reply);
        (void)s->closeWrite();
      },
      nullptr);
  session->close();
  return 0;
}
