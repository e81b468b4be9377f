#pragma once
// The text encodings of peer IDs: base58 (Bitcoin alphabet) and RFC 4648 base32 in lower case
// without padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo::p2p {

std::string base58Encode(std::span<const uint8_t> bytes);
// Fails on a character outside the alphabet.
[[nodiscard]] Result<std::vector<uint8_t>> base58Decode(std::string_view text);

std::string base32Encode(std::span<const uint8_t> bytes);
// Accepts either case; fails on other characters, padding or a length no encoding produces.
[[nodiscard]] Result<std::vector<uint8_t>> base32Decode(std::string_view text);

}  // namespace varbo::p2p
