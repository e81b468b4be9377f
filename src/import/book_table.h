#pragma once
// Books written as rows of text for export: CSV (RFC 4180, a header row, CRLF) and JSON (an array
// of objects). Both carry the id and all seven fields, so that importing an export changes nothing.

#include <string>
#include <vector>

#include "transactions/state.h"

namespace varbo {

inline constexpr const char* BOOK_COLUMNS[] = {"Id",   "Title", "Author",    "Publisher",
                                               "Year", "Isbn",  "Scannable", "Location"};

// Every book of `state`, by title, then id: the order of exports, so that two exports of one
// catalogue are equal.
std::vector<Book> booksInExportOrder(const State& state);

std::string booksToCsv(const std::vector<Book>& books);
std::string booksToJson(const std::vector<Book>& books);

}  // namespace varbo
