#include "import/book_table.h"

#include <csv.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace varbo {
namespace {

const std::array<std::string Book::*, 8> FIELDS = {&Book::Id,   &Book::Title, &Book::Author,    &Book::Publisher,
                                                   &Book::Year, &Book::Isbn,  &Book::Scannable, &Book::Location};

// Quotes only the fields that need it, so that plain exports stay readable and diffable.
void appendCsvField(std::string& out, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out += value;
    return;
  }
  size_t at = out.size();
  // Worst case: every byte a quote, doubled, plus the two enclosing quotes.
  out.resize(at + value.size() * 2 + 2);
  size_t written = csv_write(out.data() + at, out.size() - at, value.data(), value.size());
  out.resize(at + written);
}

}  // namespace

std::vector<Book> booksInExportOrder(const State& state) {
  std::vector<Book> books;
  books.reserve(state.Books.size());
  for (const auto& [id, book] : state.Books) books.push_back(book);
  std::sort(books.begin(), books.end(),
            [](const Book& a, const Book& b) { return a.Title != b.Title ? a.Title < b.Title : a.Id < b.Id; });
  return books;
}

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
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Book& book : books) {
    nlohmann::ordered_json object;
    for (size_t c = 0; c < FIELDS.size(); ++c) object[BOOK_COLUMNS[c]] = book.*FIELDS[c];
    array.push_back(std::move(object));
  }
  // Text stored before book add and edit checked for UTF-8 may still hold invalid bytes; they are
  // replaced rather than aborting the export.
  return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace varbo
