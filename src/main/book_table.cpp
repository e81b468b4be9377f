/*
 * Writes lists of books as CSV or JSON and reads both back. All four directions go through FIELDS,
 * so that a column's name and its member share one index. Reading is all or nothing: the first
 * unknown column, wrong field count or value that is not text ends it with an error, and no
 * partial list is returned.
 */
#include "main/book_table.h"

#include <array>
#include <nlohmann/json.hpp>

namespace varbo {
namespace {

// Pointers to members, so book.*FIELDS[c] reads or writes column c of any book. The order must
// follow BOOK_COLUMNS; a change to one alone would file values under the wrong names without an
// error.
std::array<std::string Book::*, 8> FIELDS = {&Book::Id,   &Book::Title,  &Book::Author,    &Book::Publisher,
                                             &Book::Year, &Book::Isbn,   &Book::Scannable, &Book::Location};

void appendCsvField(std::string& out, const std::string& value) {
  // Quotes are added only where a comma, quote or line end would otherwise be misread. Inner
  // quotes are doubled: a"b becomes "a""b".
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Splits RFC 4180 text into records of fields. Lines end in CRLF or LF.
Result<std::vector<std::vector<std::string>>> parseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  size_t line = 1;
  // True once the current field has content or was quoted, which an empty `field` cannot show: a
  // file ending in "" still yields that last empty field.
  bool fieldStarted = false;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' && field.empty() && !fieldStarted) {
      // Kept because `line` moves on with line ends inside the quotes, while an unterminated field
      // is reported where it opened.
      size_t startLine = line;
      ++i;
      for (;;) {
        if (i >= text.size()) return fail("Line " + std::to_string(startLine) + ": unterminated quoted field.");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      fieldStarted = true;
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        return fail("Line " + std::to_string(line) + ": text after a closing quote.");
      }
      continue;
    }
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      fieldStarted = false;
      ++i;
      continue;
    }
    // Steps from the CR of a pair to its LF, so the next test handles both line endings. A CR on
    // its own is kept as an ordinary character.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\n') {
      record.push_back(std::move(field));
      field.clear();
      fieldStarted = false;
      records.push_back(std::move(record));
      record.clear();
      ++line;
      ++i;
      continue;
    }
    if (c == '"') return fail("Line " + std::to_string(line) + ": quote inside an unquoted field.");
    field += c;
    fieldStarted = true;
    ++i;
  }
  // The last record may lack a line end. After a line end both tests are false, so no empty record
  // is added, while a final "a," still gives two fields.
  if (fieldStarted || !record.empty()) {
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::string booksToCsv(const std::vector<Book>& books) {
  std::string out;
  for (size_t c = 0; c < FIELDS.size(); ++c) {
    if (c) out += ',';
    out += BOOK_COLUMNS[c];
  }
  out += "\r\n";
  for (const Book& book : books) {
    for (size_t c = 0; c < FIELDS.size(); ++c) {
      if (c) out += ',';
      appendCsvField(out, book.*FIELDS[c]);
    }
    out += "\r\n";
  }
  return out;
}

std::string booksToJson(const std::vector<Book>& books) {
  // ordered_json keeps insertion order, so the keys come out in column order and not sorted.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Book& book : books) {
    nlohmann::ordered_json object;
    for (size_t c = 0; c < FIELDS.size(); ++c) object[BOOK_COLUMNS[c]] = book.*FIELDS[c];
    array.push_back(std::move(object));
  }
  // Invalid UTF-8 in a field is replaced rather than aborting the export.
  return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<std::vector<Book>> booksFromCsv(std::string_view text) {
  auto records = parseCsv(text);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return fail("The file is empty: a header row is needed.");
  const auto& header = records->front();
  // Maps each header cell to its index in FIELDS, with -1 for no match. Columns may come in any
  // order or be left out; a name given twice is accepted, and the later cell overwrites the
  // earlier.
  std::vector<int> column(header.size(), -1);
  for (size_t h = 0; h < header.size(); ++h) {
    for (size_t c = 0; c < FIELDS.size(); ++c) {
      if (header[h] == BOOK_COLUMNS[c]) column[h] = static_cast<int>(c);
    }
    if (column[h] < 0) return fail("Unknown column '" + header[h] + "' in the header row.");
  }
  std::vector<Book> books;
  // r counts records after the header, not lines of the file: skipped blank lines count, line ends
  // inside quotes do not.
  for (size_t r = 1; r < records->size(); ++r) {
    const auto& record = (*records)[r];
    if (record.size() == 1 && record[0].empty()) continue;  // a blank line
    if (record.size() != header.size()) {
      return fail("Row " + std::to_string(r) + ": " + std::to_string(record.size()) + " fields where the header has " +
                  std::to_string(header.size()) + ".");
    }
    Book book;
    for (size_t h = 0; h < header.size(); ++h) book.*FIELDS[static_cast<size_t>(column[h])] = record[h];
    books.push_back(std::move(book));
  }
  return books;
}

Result<std::vector<Book>> booksFromJson(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("The file is not valid JSON.");
  if (!doc.is_array()) return fail("The JSON file must hold an array of books.");
  std::vector<Book> books;
  size_t row = 0;
  for (const auto& item : doc) {
    ++row;
    if (!item.is_object()) return fail("Row " + std::to_string(row) + ": not an object.");
    Book book;
    for (const auto& [key, value] : item.items()) {
      size_t c = 0;
      while (c < FIELDS.size() && key != BOOK_COLUMNS[c]) ++c;
      if (c == FIELDS.size()) return fail("Row " + std::to_string(row) + ": unknown field '" + key + "'.");
      // Nothing is converted: a bare 1990 or a null is refused, while "1990" in quotes is taken.
      if (!value.is_string()) return fail("Row " + std::to_string(row) + ": " + key + " is not a text.");
      book.*FIELDS[c] = value.get<std::string>();
    }
    books.push_back(std::move(book));
  }
  return books;
}

}  // namespace varbo
