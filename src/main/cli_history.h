#pragma once
// `varbo history`: the changes the ledger records for one book or the whole collection, and the
// books deleted and not back. Reads only; the caller opens the ledger.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transactions/ledger.h"
#include "util/result.h"

namespace varbo {

struct HistoryRequest {
  std::optional<std::string> bookId;
  // 0: every change.
  size_t limit = 0;
  bool deleted = false;
};

// Reads `history [BOOK-ID] [--limit N] [--deleted]` (args[0] is "history").
[[nodiscard]] Result<HistoryRequest> parseHistoryArgs(const std::vector<std::string>& args);

// Prints the request's lines to standard output, tab-separated. Changes: time, book id, field, old
// value, new value, key in hexadecimal. Deleted books: time of the deletion, book id, title, author,
// key of whoever deleted it. Newest first. Fails only for a book id the ledger never saw.
[[nodiscard]] Status printHistory(const HistoryRequest& request, const Ledger& ledger);

// A time in milliseconds since 1970 as ISO 8601 in UTC with milliseconds ("2024-05-01T12:00:00.000Z").
std::string isoTime(int64_t milliseconds);

}  // namespace varbo
