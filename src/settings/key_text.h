#pragma once
// The two text forms in which users see and type keys: lower-case hexadecimal, or words, one word
// of WORD_TABLE for every two bytes (the little-endian 16-bit value of the pair), separated by single
// spaces. Files and the wire always use hexadecimal; the word form is only for people.
//
// Threads: any; the functions keep no state. Failures are returned, never logged.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo {

class Settings;

// The length hint that accepts a decoded result of any length.
inline constexpr int NO_LENGTH_HINT = -1;

// `bytes` as words when `encodeWordsOverHex` is on, else as lower-case hexadecimal. Fails on an odd
// number of bytes, in either form. No bytes give the empty text.
[[nodiscard]] Result<std::string> encodeBinaryByPreference(const std::atomic<bool>& encodeWordsOverHex,
                                                           std::span<const uint8_t> bytes);
// The same, reading the switch from `settings`.
[[nodiscard]] Result<std::string> encodeBinaryByPreference(const Settings& settings,
                                                           std::span<const uint8_t> bytes);

// The bytes `text` stands for, read as hexadecimal (either case) and as words. `lengthHint` is the
// expected number of bytes, or NO_LENGTH_HINT; it decides when the text reads both ways, and a
// result of another length is an error. Errors: "Decode failed." (neither reading works),
// "Decode (from hex) produces the wrong length.", "Decode (from word) produces the wrong length.",
// "Ambiguous decode." (both readings work and the hint does not tell them apart).
// Allocates nothing but the result.
[[nodiscard]] Result<std::vector<uint8_t>> decodeEncodedBinary(std::string_view text, int lengthHint);

// What a person reads when a typed key of `bytes` bytes is refused, in place of the decoder's
// error (which is for the log): "That does not look like a root key: it should be 16 words or 64
// hexadecimal digits." for the key name "root key" and 32 bytes.
std::string plainKeyRefusal(std::string_view keyName, size_t bytes);

// The value whose word is `word`, or -1 when the table has no such word. A binary search over the
// sorted table: at most 16 comparisons.
int findWord(std::string_view word);

}  // namespace varbo
