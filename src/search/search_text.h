#pragma once
// Text handling shared by the query and the books: simple Unicode lower-casing of UTF-8, the
// folding of accents that lets a term typed without them find text with them, and the character
// count that the empty search term scores.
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

// Appends already lower-cased `text` with its accents taken off: each character is decomposed
// canonically, the combining diacritical marks (U+0300..U+036F, U+1AB0..U+1AFF, U+1DC0..U+1DFF)
// are dropped and what is left is composed again, so "márquez", "čapek" and "ёж" (or their
// decomposed spellings) become "marquez", "capek" and "еж". Letters that carry their mark in
// their shape are mapped too: ß→ss, æ→ae, œ→oe, ø→o, ł→l, đ→d, ð→d, þ→th, ħ→h, ŧ→t, ı→i. Marks of
// other scripts (Indic vowel signs, Hebrew points, ...) are kept: they are letters there, not
// accents. ASCII is unchanged; ill-formed subparts are kept byte for byte, as by appendLowerCase.
// Each character is folded on its own, so a sequence that canonical composition would join across
// characters (conjoining jamo) stays as it is.
void appendFolded(std::string& out, std::string_view text);
std::string folded(std::string_view text);

// The number of characters of `text`: code points, with each ill-formed subpart counting one.
size_t codePointCount(std::string_view text);

// Non-overlapping occurrences of `value` in `field`, counted from the left, byte for byte. The
// empty value occurs once per character and once more: codePointCount(field) + 1.
size_t countOccurrences(std::string_view field, std::string_view value);

}  // namespace varbo
