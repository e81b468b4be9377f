#include "util/hex.h"

#include <cstdio>

namespace varbo {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  // Report a bad digit before a bad length, so the user learns which character is wrong.
  for (char c : text) {
    if (digitValue(c) < 0) return std::unexpected(badDigit(c));
  }
  if (text.size() % 2 != 0) return fail("Odd length hexadecimal text.");
  if (text.size() != out.size() * 2) return fail("Hexadecimal text has the wrong length.");
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(digitValue(text[2 * i]) << 4 | digitValue(text[2 * i + 1]));
  }
  return {};
}

Result<std::vector<uint8_t>> fromHex(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  if (auto status = fromHexInto(text, out); !status) return std::unexpected(status.error());
  return out;
}

}  // namespace varbo
