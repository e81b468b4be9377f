#include "util/hex.h"

#include <array>
#include <cstdio>

namespace varbo {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// Each byte's digit value; NOT_DIGIT for a byte that is none. A table rather than comparisons: a new
// computer decodes some 30 MB of signatures and keys while it fetches a large catalogue.
constexpr uint8_t NOT_DIGIT = 0xff;
constexpr std::array<uint8_t, 256> DIGIT_VALUES = [] {
  std::array<uint8_t, 256> values{};
  values.fill(NOT_DIGIT);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<uint8_t>(10 + i);
    values['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return values;
}();

uint8_t digitValue(char c) { return DIGIT_VALUES[static_cast<unsigned char>(c)]; }

Error badDigit(char c) {
  char text[64];
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) {
    std::snprintf(text, sizeof text, "Invalid hexadecimal digit '%c'.", c);
  } else {
    std::snprintf(text, sizeof text, "Invalid hexadecimal byte 0x%02x.", byte);
  }
  return Error(text);
}

}  // namespace

std::string toHex(std::span<const uint8_t> bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (size_t i = 0; i < bytes.size(); ++i) {
    p[2 * i] = DIGITS[bytes[i] >> 4];
    p[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
  }
}

Status fromHexInto(std::string_view text, std::span<uint8_t> out) {
  if (text.size() == out.size() * 2) {
    // One pass; a non-digit's value has bits above the low four, which `seen` collects.
    uint8_t seen = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t high = digitValue(text[2 * i]), low = digitValue(text[2 * i + 1]);
      seen |= high | low;
      out[i] = static_cast<uint8_t>(high << 4 | (low & 0x0f));
    }
    if ((seen & 0xf0) == 0) return {};
  }
  // Report a bad digit before a bad length, so the user learns which character is wrong.
  for (char c : text) {
    if (digitValue(c) == NOT_DIGIT) return std::unexpected(badDigit(c));
  }
  if (text.size() % 2 != 0) return fail("Odd length hexadecimal text.");
  return fail("Hexadecimal text has the wrong length.");
}

Result<std::vector<uint8_t>> fromHex(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  if (auto status = fromHexInto(text, out); !status) return std::unexpected(status.error());
  return out;
}

}  // namespace varbo
