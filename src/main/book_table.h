#pragma once
// Books as rows of text for export and import: CSV (RFC 4180, header row) and JSON (an array of
// objects). Both carry the id and all seven fields.

#include <string>
#include <string_view>
#include <vector>

#include "transactions/state.h"
#include "util/result.h"

namespace varbo {

inline constexpr const char* BOOK_COLUMNS[] = {"Id", "Title", "Author", "Publisher", "Year", "Isbn", "Scannable",
                                               "Location"};

std::string booksToCsv(const std::vector<Book>& books);
std::string booksToJson(const std::vector<Book>& books);

// Reads rows written by the exporters (columns by header name, in any order; missing columns are
// empty). An error names the row (1 is the first book) or the line and what is wrong.
[[nodiscard]] Result<std::vector<Book>> booksFromCsv(std::string_view text);
[[nodiscard]] Result<std::vector<Book>> booksFromJson(std::string_view text);

}  // namespace varbo
