#pragma once
// Unsigned LEB128 varints as every libp2p format uses them: minimal form only, at most 9 bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varbo::p2p {

// The longest varint accepted (63 bits); longer forms are refused by every implementation we meet.
inline constexpr size_t MAX_VARINT_BYTES = 9;

void appendVarint(std::vector<uint8_t>& out, uint64_t value);
size_t varintSize(uint64_t value);

struct VarintRead {
  uint64_t value;
  size_t size;  // bytes consumed
};

// Empty when the bytes end too early, the form is not minimal or it runs past MAX_VARINT_BYTES.
std::optional<VarintRead> readVarint(std::span<const uint8_t> bytes);

// Incremental reading one byte at a time (for streams). Returns the value once complete; sets
// `failed` on an invalid form.
class VarintReader {
 public:
  // Feeds one byte; true when the value is complete.
  bool feed(uint8_t byte);
  bool failed() const { return failed_; }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0;
  size_t count_ = 0;
  bool failed_ = false;
};

}  // namespace varbo::p2p
