#pragma once
// Text handling shared by the query and the books: simple Unicode lower-casing of UTF-8 and the
// character count that the empty search term scores.
//
// Malformed UTF-8 (a stray continuation byte, a truncated or overlong sequence, an encoded
// surrogate, a byte 0xF5..0xFF) is never rejected: each maximal ill-formed subpart, in the sense of
// Unicode's "U+FFFD substitution of maximal subparts", is kept byte for byte by the lower-casing and
// counts as one character, exactly as its replacement character would. Matching compares bytes, so
// a query holding the same malformed bytes finds them again. Every function here is linear in the
// input and safe on any byte sequence.
//
// All functions are pure and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace varbo {

// Appends `text` to `out` with every code point replaced by its simple lower-case mapping.
void appendLowerCase(std::string& out, std::string_view text);
std::string lowerCase(std::string_view text);

// The number of characters of `text`: code points, with each ill-formed subpart counting one.
size_t codePointCount(std::string_view text);

// Non-overlapping occurrences of `value` in `field`, counted from the left, byte for byte. The
// empty value occurs once per character and once more: codePointCount(field) + 1.
size_t countOccurrences(std::string_view field, std::string_view value);

}  // namespace varbo
