/*
 * Reads Open Library's JSON into a Book, keeping apart three outcomes: a book, no book, and an
 * unreadable answer. The helpers throw the JSON library's exceptions on a wrong type, and
 * readOpenLibraryAnswer() alone catches them and makes a failed Result, so they must be called
 * inside its try block.
 */
#include "isbn-lookup/open_library.h"

#include <string>

#include <nlohmann/json.hpp>

#include "isbn-lookup/json_fields.h"

namespace varbo {
namespace {

using nlohmann::json;
using json_fields::member;
using json_fields::wrongType;

std::string text(const json& object, const char* key) {
  const json* value = member(object, key);
  // get() throws when the value is not a string, so only an absent or null field reads as empty.
  return value ? value->get<std::string>() : std::string();
}

// The "name" of every object in the list `key`, joined with ", ".
std::string names(const json& object, const char* key) {
  const json* list = member(object, key);
  if (list == nullptr) return {};
  if (!list->is_array()) wrongType(*list, "array");
  std::string joined;
  for (const json& entry : *list) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) wrongType(entry, "object");
    std::string name = text(entry, "name");
    if (name.empty()) continue;
    // Testing the text so far, not the position, keeps skipped entries from leaving a separator:
    // "A", null, "B" gives "A, B".
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// Publish dates come as "1990", "August 1990", "Aug 01, 1990" or "2004-05-01".
std::string yearOf(const std::string& date) {
  size_t run = 0;
  for (size_t i = 0; i < date.size(); ++i) {
    bool digit = date[i] >= '0' && date[i] <= '9';
    run = digit ? run + 1 : 0;
    // Only a run of exactly four digits counts, so "19901" is passed over. In "Aug 01, 1990" the
    // run reaches 4 at i = 11, and substr(8, 4) is the year.
    bool runEnds = i + 1 == date.size() || date[i + 1] < '0' || date[i + 1] > '9';
    if (run == 4 && runEnds) return date.substr(i - 3, 4);
  }
  return {};
}

}  // namespace

Result<std::optional<Book>> readOpenLibraryAnswer(std::string_view body) {
  try {
    json answer = json::parse(body);
    if (answer.is_null()) return std::optional<Book>();
    if (!answer.is_object()) wrongType(answer, "object");
    if (answer.size() != 1) return std::optional<Book>();
    const json& record = answer.begin().value();
    if (record.is_null()) return std::optional<Book>();
    if (!record.is_object()) wrongType(record, "object");
    Book book;
    book.Title = text(record, "title");
    book.Author = names(record, "authors");
    book.Publisher = names(record, "publishers");
    book.Year = yearOf(text(record, "publish_date"));
    return std::optional<Book>(std::move(book));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace varbo
