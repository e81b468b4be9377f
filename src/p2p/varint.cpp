/*
 * Writes and reads unsigned LEB128 numbers, seven bits a byte with the low bits first. readVarint
 * drives the same VarintReader that streams use, so both ways of reading accept and refuse the
 * same forms.
 */
#include "p2p/varint.h"

namespace varbo::p2p {

// For example, 300 becomes 0xAC 0x02.
void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

size_t varintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::optional<VarintRead> readVarint(std::span<const uint8_t> bytes) {
  VarintReader reader;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (reader.feed(bytes[i])) return VarintRead{reader.value(), i + 1};
    if (reader.failed()) return std::nullopt;
  }
  return std::nullopt;
}

bool VarintReader::feed(uint8_t byte) {
  if (failed_) return false;
  // Refusing a tenth byte also keeps the shift below at 56 or less.
  if (count_ == MAX_VARINT_BYTES) {
    failed_ = true;
    return false;
  }
  value_ |= static_cast<uint64_t>(byte & 0x7f) << (7 * count_);
  ++count_;
  if (byte & 0x80) return false;
  // A final zero byte after the first means the same value had a shorter form.
  if (byte == 0 && count_ > 1) {
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace varbo::p2p
