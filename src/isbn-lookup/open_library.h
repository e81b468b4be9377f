#pragma once
// The pure half of the second book lookup source: Open Library's ISBN data (its books API with
// jscmd=data) read into a Book. No I/O; any thread.

#include <optional>
#include <string_view>

#include "transactions/state.h"
#include "util/result.h"

namespace varbo {

// Reads an answer of /api/books?bibkeys=ISBN:...&format=json&jscmd=data: an object from bibkey to
// record. The book of the one record (title; author names joined with ", "; publisher names joined
// with ", "; the first four-digit run of the publish date as the year), or nothing when the answer
// holds no record or more than one. A value of the wrong JSON type, or a body that is not JSON,
// gives the JSON reader's own error. Never throws.
[[nodiscard]] Result<std::optional<Book>> readOpenLibraryAnswer(std::string_view body);

}  // namespace varbo
