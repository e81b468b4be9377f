/*
 * Builds the text from right to left: the unit first, then the fraction, then the whole numbers,
 * each put in front of what is there. prependFraction hands back the whole part for the next step.
 */
#include "util/duration.h"

#include <cstdint>

namespace varbo {
namespace {

// Writes v / 10^prec's fraction (without trailing zeros, without the point if all zero) in front
// of text and returns v / 10^prec.
uint64_t prependFraction(std::string& text, uint64_t v, int prec) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so zeros met before the first other digit are the trailing ones.
    // With prec 9, 1203000000 gives ".203" and returns 1.
    any = any || digit != 0;
    if (any) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (any) text.insert(0, "." + digits);
  return v;
}

void prependInteger(std::string& text, uint64_t v) { text.insert(0, std::to_string(v)); }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  bool negative = count < 0;
  // Negating as unsigned also works for the smallest int64_t, whose positive value does not fit in
  // int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string text;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      text = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      text = "µs";
    } else {
      prec = 6;
      text = "ms";
    }
    u = prependFraction(text, u, prec);
    prependInteger(text, u);
  } else {
    text = "s";
    u = prependFraction(text, u, 9);
    // 120.5 s leaves u = 120 here: "0.5s" is written, then 2 minutes make "2m0.5s". Hours are not
    // split into days.
    prependInteger(text, u % 60);
    u /= 60;
    if (u > 0) {
      text.insert(0, "m");
      prependInteger(text, u % 60);
      u /= 60;
      if (u > 0) {
        text.insert(0, "h");
        prependInteger(text, u);
      }
    }
  }
  if (negative) text.insert(0, "-");
  return text;
}

}  // namespace varbo
