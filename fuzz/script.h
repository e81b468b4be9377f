#pragma once
// A connection that plays back a fuzzer's bytes as the peer's, then ends; what we write is
// discarded and deadlines are moot.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/transport.h"

namespace varbo::p2p::fuzzing {

class Script : public RawConnection {
 public:
  Script(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  Result<size_t> read(std::span<uint8_t> buffer) override {
    size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + pos_, n);  // an empty input has no data pointer
    pos_ += n;
    return n;
  }
  Status write(std::span<const uint8_t>) override { return {}; }
  Status closeWrite() override { return {}; }
  void reset() override {}
  void setDeadline(std::chrono::steady_clock::time_point) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  std::function<void()> cutter() override { return [] {}; }
  const Multiaddr& localAddr() const override { return addr_; }
  const Multiaddr& remoteAddr() const override { return addr_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  Multiaddr addr_;
};

}  // namespace varbo::p2p::fuzzing
