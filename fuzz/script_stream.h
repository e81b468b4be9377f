#pragma once
// A ByteStream that reads the fuzzer's input as what a peer sends and drops what we send.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/byte_stream.h"

namespace varbo::p2p {

class Script : public ByteStream {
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

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace varbo::p2p
