#pragma once
// The fixed table of 65,536 words that stand for 16-bit values when keys are shown as words.
//
// Entry i is the word for the value i. Every entry is 3 to 8 lower-case ASCII letters, NUL-padded
// to 9 bytes; the entries are distinct and in strictly ascending byte order, so a word's value is
// found by binary search. The table is built from data/word-table.txt at build time and must never
// change: computers exchange keys in this form and have to read every word as the same value.
//
// Threads: constant data, readable anywhere.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varbo {

inline constexpr size_t WORD_TABLE_SIZE = 65536;
inline constexpr size_t WORD_TABLE_ENTRY_BYTES = 9;  // the longest word and its terminating NUL

extern const char WORD_TABLE[WORD_TABLE_SIZE][WORD_TABLE_ENTRY_BYTES];

// The word for `value`.
inline std::string_view wordAt(uint16_t value) { return WORD_TABLE[value]; }

}  // namespace varbo
