#pragma once
// Lower-case hexadecimal as written in files, on the wire and in map keys; readers accept either case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo {

std::string toHex(std::span<const uint8_t> bytes);
void appendHex(std::string& out, std::span<const uint8_t> bytes);
// Fails on an odd length or a non-digit; the error names the offending character.
[[nodiscard]] Result<std::vector<uint8_t>> fromHex(std::string_view text);
// Decodes into exactly out.size() bytes; fails when text is not 2 * out.size() digits, and may then
// have written part of `out`.
[[nodiscard]] Status fromHexInto(std::string_view text, std::span<uint8_t> out);

}  // namespace varbo
