#include "search/search_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace varbo {

void appendLowerCase(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      // Most text is ASCII: copy the whole run, then lower it in place.
      size_t end = i + 1;
      while (end < length && s[end] < 0x80) ++end;
      const size_t at = out.size();
      out.append(text.data() + i, end - i);
      for (char* c = out.data() + at; c != out.data() + out.size(); ++c) {
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + ('a' - 'A'));
      }
      i = end;
      continue;
    }
    size_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // Ill-formed: U8_NEXT stepped over exactly one maximal subpart; keep its bytes as they are.
      out.append(text.data() + begin, i - begin);
      continue;
    }
    UChar32 lower = u_tolower(c);
    char encoded[U8_MAX_LENGTH];
    size_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, lower);
    out.append(encoded, n);
  }
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLowerCase(out, text);
  return out;
}

size_t codePointCount(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  size_t i = 0;
  size_t count = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      (void)c;
    }
    ++count;
  }
  return count;
}

size_t countOccurrences(std::string_view field, std::string_view value) {
  if (value.empty()) return codePointCount(field) + 1;
  size_t count = 0;
  size_t pos = field.find(value);
  while (pos != std::string_view::npos) {
    ++count;
    pos = field.find(value, pos + value.size());
  }
  return count;
}

}  // namespace varbo
