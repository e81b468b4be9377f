/*
 * Converts bytes to and from the base58 and base32 texts of peer IDs. Base58 treats the input as
 * one large number and changes its base, so its time grows with the square of the length, while
 * base32 regroups bits through a small buffer in one pass.
 */
#include "p2p/base_encoding.h"

#include <algorithm>

namespace varbo::p2p {
namespace {
constexpr std::string_view B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view B32 = "abcdefghijklmnopqrstuvwxyz234567";
}  // namespace

std::string base58Encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Digits in base 58, least significant first.
  std::vector<uint8_t> digits;
  // A byte needs log 256 / log 58, about 1.37, digits; 138/100 rounds that up, so 32 bytes reserve
  // 45.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    // Multiplies the number so far by 256 and adds the byte. Bytes 01 00 give digit 1, then 256 =
    // 4 * 58 + 24, which reads "5R".
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each becomes a '1' that base58Decode() turns
  // back into a zero byte.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(B58[*it]);
  return out;
}

Result<std::vector<uint8_t>> base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    auto pos = B58.find(text[i]);
    if (pos == std::string_view::npos) return fail("The text is not base58.");
    uint32_t carry = static_cast<uint32_t>(pos);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base32Encode(std::span<const uint8_t> bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Bits already written drop off the top unnoticed, since at most the lowest 12 are read.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(B32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Pads the last group with zero bits on the right: the byte ff gives 11111 and 11100, "74".
  if (bits > 0) out.push_back(B32[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<uint8_t>> base32Decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto pos = B32.find(lower);
    if (pos == std::string_view::npos) return fail("The text is not base32.");
    buffer = (buffer << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    // At most 7 bits wait before a character adds 5, so one byte at most is ready here.
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Leftover bits must be fewer than a byte's worth and zero, as an encoder leaves them.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return fail("The text is not base32.");
  return out;
}

}  // namespace varbo::p2p
