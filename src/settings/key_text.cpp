#include "settings/key_text.h"

#include <algorithm>

#include "settings/settings.h"
#include "settings/word_table.h"
#include "util/hex.h"

namespace varbo {
namespace {

// Byte-wise order of a NUL-padded table entry against `word`. A table entry never contains NUL, so
// the padding marks its end, and a word longer than any entry runs into it.
int compareEntry(const char* entry, std::string_view word) {
  size_t i = 0;
  for (; i < word.size(); ++i) {
    auto e = static_cast<unsigned char>(entry[i]);
    if (e == 0) return -1;
    auto w = static_cast<unsigned char>(word[i]);
    if (e != w) return e < w ? -1 : 1;
  }
  return entry[i] == 0 ? 0 : 1;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checked without decoding: a hexadecimal result is built only when it is the answer.
bool readsAsHex(std::string_view text) {
  return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), isHexDigit);
}

std::vector<uint8_t> hexBytes(std::string_view text) {
  auto bytes = fromHex(text);
  return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

void appendValue(std::vector<uint8_t>& out, int value) {
  out.push_back(static_cast<uint8_t>(value & 0xff));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The word reading: false as soon as one word (an empty one included) is not in the table.
bool readWords(std::string_view text, std::vector<uint8_t>& out) {
  out.reserve(2 * (1 + static_cast<size_t>(std::count(text.begin(), text.end(), ' '))));
  for (;;) {
    size_t space = text.find(' ');
    int value = findWord(text.substr(0, space));
    if (value < 0) return false;
    appendValue(out, value);
    if (space == std::string_view::npos) return true;
    text.remove_prefix(space + 1);
  }
}

bool equalsHint(int lengthHint, size_t length) {
  return lengthHint >= 0 && static_cast<size_t>(lengthHint) == length;
}

bool acceptsLength(int lengthHint, size_t length) {
  return lengthHint == NO_LENGTH_HINT || equalsHint(lengthHint, length);
}

}  // namespace

int findWord(std::string_view word) {
  int low = 0;
  int high = static_cast<int>(WORD_TABLE_SIZE) - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    int order = compareEntry(WORD_TABLE[middle], word);
    if (order == 0) return middle;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return -1;
}

Result<std::string> encodeBinaryByPreference(const std::atomic<bool>& encodeWordsOverHex,
                                             std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return fail("Can only encode even-length byte sequences, odd length given.");
  if (!encodeWordsOverHex.load()) return toHex(bytes);
  std::string text;
  text.reserve(bytes.size() / 2 * WORD_TABLE_ENTRY_BYTES);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (i > 0) text += ' ';
    text += wordAt(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return text;
}

Result<std::string> encodeBinaryByPreference(const Settings& settings, std::span<const uint8_t> bytes) {
  return encodeBinaryByPreference(settings.encodeWordsOverHex, bytes);
}

std::string plainKeyRefusal(std::string_view keyName, size_t bytes) {
  return "That does not look like a " + std::string(keyName) + ": it should be " + std::to_string(bytes / 2) +
         " words or " + std::to_string(bytes * 2) + " hexadecimal digits.";
}

Result<std::vector<uint8_t>> decodeEncodedBinary(std::string_view text, int lengthHint) {
  const bool hexOk = readsAsHex(text);
  const size_t hexLength = text.size() / 2;

  // Text that reads as hexadecimal has no space, so its word reading is the one lookup of the whole
  // text; that spares building a second result that may be thrown away.
  std::vector<uint8_t> words;
  bool wordsOk;
  if (hexOk) {
    int value = findWord(text);
    wordsOk = value >= 0;
    if (wordsOk) appendValue(words, value);
  } else {
    wordsOk = readWords(text, words);
  }

  if (!hexOk && !wordsOk) return fail("Decode failed.");
  if (hexOk && !wordsOk) {
    if (!acceptsLength(lengthHint, hexLength)) return fail("Decode (from hex) produces the wrong length.");
    return hexBytes(text);
  }
  if (!hexOk) {
    if (!acceptsLength(lengthHint, words.size())) return fail("Decode (from word) produces the wrong length.");
    return words;
  }
  const bool hintsHex = equalsHint(lengthHint, hexLength);
  const bool hintsWords = equalsHint(lengthHint, words.size());
  if (hintsHex && !hintsWords) return hexBytes(text);
  if (hintsWords && !hintsHex) return words;
  return fail("Ambiguous decode.");
}

}  // namespace varbo
