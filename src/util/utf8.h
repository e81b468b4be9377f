#pragma once
// UTF-8 validity, for text that comes from outside (files, the command line) before it is signed
// into the ledger: a byte sequence that is not UTF-8 would be stored as given and later shown or
// exported with replacement characters, so it is refused where it enters.

#include <cstddef>
#include <string_view>

namespace varbo {

// The offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF are not well formed), or npos when the text is valid.
size_t invalidUtf8Offset(std::string_view text);

inline bool isValidUtf8(std::string_view text) { return invalidUtf8Offset(text) == std::string_view::npos; }

}  // namespace varbo
