#include "search/search_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace varbo {
namespace {

bool isAccentMark(UChar32 c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF);
}

// Letters whose mark is part of the shape, so that decomposition leaves them whole.
const char* shapedLetterFold(UChar32 c) {
  switch (c) {
    case 0x00DF: return "ss";  // ß
    case 0x00E6: return "ae";  // æ
    case 0x0153: return "oe";  // œ
    case 0x00F8: return "o";   // ø
    case 0x0142: return "l";   // ł
    case 0x0111: return "d";   // đ
    case 0x00F0: return "d";   // ð
    case 0x00FE: return "th";  // þ
    case 0x0127: return "h";   // ħ
    case 0x0167: return "t";   // ŧ
    case 0x0131: return "i";   // ı
    default: return nullptr;
  }
}

void appendCodePoint(std::string& out, UChar32 c) {
  if (const char* letters = shapedLetterFold(c)) {
    out += letters;
    return;
  }
  char encoded[U8_MAX_LENGTH];
  size_t n = 0;
  U8_APPEND_UNSAFE(encoded, n, c);
  out.append(encoded, n);
}

struct Normalizers {
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfc = nullptr;
};

// ICU's instances live as long as the process; without its data nothing decomposes and only the
// marks themselves and the shaped letters are folded.
const Normalizers& normalizers() {
  static const Normalizers instances = [] {
    UErrorCode status = U_ZERO_ERROR;
    Normalizers found{icu::Normalizer2::getNFDInstance(status), icu::Normalizer2::getNFCInstance(status)};
    return U_SUCCESS(status) ? found : Normalizers{};
  }();
  return instances;
}

void appendFoldedCodePoint(std::string& out, UChar32 c) {
  if (isAccentMark(c)) return;
  const Normalizers& normalizer = normalizers();
  icu::UnicodeString decomposition;
  if (shapedLetterFold(c) || normalizer.nfd == nullptr || !normalizer.nfd->getDecomposition(c, decomposition)) {
    appendCodePoint(out, c);
    return;
  }
  icu::UnicodeString kept;
  bool dropped = false;
  for (int32_t i = 0; i < decomposition.length();) {
    const UChar32 part = decomposition.char32At(i);
    i += U16_LENGTH(part);
    if (isAccentMark(part)) {
      dropped = true;
    } else {
      kept.append(part);
    }
  }
  if (!dropped) {
    // Nothing to take off (a Hangul syllable, a letter with a mark of another script): the
    // character stays, in its composed form where it has one.
    if (u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES) {
      appendCodePoint(out, c);
      return;
    }
    kept = icu::UnicodeString(c);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString composed = normalizer.nfc->normalize(kept, status);
  const icu::UnicodeString& result = U_SUCCESS(status) ? composed : kept;
  for (int32_t i = 0; i < result.length();) {
    const UChar32 part = result.char32At(i);
    i += U16_LENGTH(part);
    appendCodePoint(out, part);
  }
}

}  // namespace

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

void appendFolded(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      size_t end = i + 1;
      while (end < length && s[end] < 0x80) ++end;
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    size_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.data() + begin, i - begin);
      continue;
    }
    appendFoldedCodePoint(out, c);
  }
}

std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFolded(out, text);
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
