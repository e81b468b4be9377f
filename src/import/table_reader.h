#pragma once
// Reads a file of books as a table of text: a header row and rows of cells, each row with the line
// of the file it starts on. CSV with comma, semicolon or tab as the separator (RFC 4180 quoting,
// CRLF or LF), and JSON (an array of objects, whose keys make the header). Text is UTF-8 with or
// without a byte-order mark, UTF-16 with one, or Windows-1252 or Latin-1 when the caller names it.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo {

struct TableRow {
  // The line of the file the row starts on (1 is the first).
  size_t line = 0;
  // One cell per header column; nothing where the row has no value for that column (a short CSV
  // row, a JSON object without that key).
  std::vector<std::optional<std::string>> cells;
  // Why the row cannot be read (a JSON value that is not a text); empty when it can.
  std::string problem;
};

struct Table {
  bool json = false;
  // The separator a CSV file was read with.
  char separator = ',';
  std::vector<std::string> header;
  std::vector<TableRow> rows;
};

struct ReadOptions {
  // Its extension tells the format when the text does not: ".json", ".tsv".
  std::string fileName;
  // Forces the CSV separator; otherwise the header row's most frequent of comma, semicolon, tab.
  std::optional<char> separator;
  // "" or "utf-8" (the text must be valid UTF-8), "windows-1252", "latin-1".
  std::string encoding;
};

// The whole file as a table. Errors name the line and what is wrong: text that is not UTF-8 (with
// the encoding the file looks like), a quote never closed, JSON that does not parse or is not an
// array of objects, an unknown encoding.
[[nodiscard]] Result<Table> readTable(std::string bytes, const ReadOptions& options);

// "comma", "semicolon", "tab" or the character itself.
[[nodiscard]] Result<char> separatorFromName(std::string_view name);

}  // namespace varbo
