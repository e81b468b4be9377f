#pragma once
// Reads a file of books as a table of text: a header row and rows of cells, each row with the line
// of the file it starts on. CSV with comma, semicolon or tab as the separator (RFC 4180 quoting,
// CRLF or LF), and JSON (an array of objects, whose keys make the header). Text is UTF-8 with or
// without a byte-order mark, UTF-16 with one, or Windows-1252 or Latin-1 when the caller names it.
// Rows are handed over one at a time and not kept, so that what reading holds beside the text is
// one row, whatever the file. Pure functions; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo {

// The largest file an import reads: 1 GiB.
inline constexpr size_t MAX_IMPORT_BYTES = size_t{1} << 30;
// The most columns a header row (or the keys of a JSON file's books together) may have.
inline constexpr size_t MAX_IMPORT_COLUMNS = 1000;

struct TableCell {
  // The header column.
  size_t column = 0;
  std::string text;
};

struct TableRow {
  // The line of the file the row starts on (1 is the first).
  size_t line = 0;
  // The row's values in column order, each column at most once; a column the row has no value
  // for (a short CSV row, a JSON object without that key) has no cell. Never wider than the header.
  std::vector<TableCell> cells;
  // Why the row cannot be read (a JSON value that is not a text, a CSV row with values beyond the
  // header's columns); empty when it can.
  std::string problem;
};

struct TableShape {
  bool json = false;
  // The separator a CSV file was read with.
  char separator = ',';
  std::vector<std::string> header;
};

struct ReadOptions {
  // Its extension tells the format when the text does not: ".json", ".tsv".
  std::string fileName;
  // Forces the CSV separator; otherwise the header row's most frequent of comma, semicolon, tab.
  std::optional<char> separator;
  // "" or "utf-8" (the text must be valid UTF-8), "windows-1252", "latin-1".
  std::string encoding;
};

// Reads the whole file: `onHeader` once with the header, then `onRow` for every row in file order.
// Errors name the line and what is wrong: a file over MAX_IMPORT_BYTES, text that is not UTF-8 (with
// the encoding the file looks like) or not UTF-16, a quote never closed, JSON that does not parse or
// is not an array of objects, more than MAX_IMPORT_COLUMNS columns, an unknown encoding. An error of
// `onHeader` ends the read with that error, unless the file turns out unreadable, whose error wins;
// rows handed over before a later error are to be dropped by the caller.
[[nodiscard]] Status readTable(std::string bytes, const ReadOptions& options,
                               const std::function<Status(const TableShape&)>& onHeader,
                               const std::function<void(TableRow&)>& onRow);

// The file's bytes, refused with a clear message (before reading) when it is over MAX_IMPORT_BYTES.
[[nodiscard]] Result<std::string> readImportFile(const std::string& path);

// "comma", "semicolon", "tab" or the character itself.
[[nodiscard]] Result<char> separatorFromName(std::string_view name);

// Text from the file quoted in a message: at most `limit` bytes (whole characters), then "…".
std::string quoteCut(std::string_view text, size_t limit = 200);

// Tests only: the allocator the CSV reader grows its field buffer with (realloc when null), so that a
// test can make it run out of memory. Set while no import runs.
void setCsvReallocForTests(void* (*grow)(void*, size_t));

}  // namespace varbo
