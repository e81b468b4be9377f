#include "isbn-lookup/google_books.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "isbn-lookup/json_fields.h"

namespace varbo {
namespace {

using nlohmann::json;
using json_fields::member;
using json_fields::wrongType;

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at text[at] and its length, or nothing when the bytes there are not
// well-formed UTF-8 (overlong forms and surrogates included, so that no odd byte run reads as a space).
std::optional<std::pair<char32_t, size_t>> decodeAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) return std::pair<char32_t, size_t>{lead, 1};
  size_t length;
  char32_t c;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{c, length};
}

void readText(const json& object, const char* key, std::string& out) {
  if (const json* value = member(object, key)) out = value->get<std::string>();
}

// Calls `each` for every element of the list `key` of `object`; absent or null is an empty list.
template <class Each>
void readList(const json& object, const char* key, Each each) {
  const json* list = member(object, key);
  if (list == nullptr) return;
  if (!list->is_array()) wrongType(*list, "array");
  for (const json& element : *list) each(element);
}

// An object, or null read as an empty one.
bool isRecord(const json& value) {
  if (value.is_null()) return false;
  if (!value.is_object()) wrongType(value, "object");
  return true;
}

GoogleBooksVolumeInfo readVolumeInfo(const json& info) {
  GoogleBooksVolumeInfo out;
  if (!isRecord(info)) return out;
  readText(info, "title", out.Title);
  readList(info, "authors", [&](const json& author) {
    out.Authors.push_back(author.is_null() ? std::string() : author.get<std::string>());
  });
  readText(info, "publisher", out.Publisher);
  readText(info, "publishedDate", out.PublishedDate);
  readList(info, "industryIdentifiers", [&](const json& id) {
    GoogleBooksIdentifier identifier;
    if (isRecord(id)) {
      readText(id, "type", identifier.Type);
      readText(id, "identifier", identifier.Identifier);
    }
    out.Identifiers.push_back(std::move(identifier));
  });
  return out;
}

}  // namespace

std::string trimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decodeAt(text, begin);
    if (!decoded || !isUnicodeSpace(decoded->first)) break;
    begin += decoded->second;
  }
  size_t end = text.size();
  while (end > begin) {
    // A code point is at most four bytes: find the lead byte of the last one.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto decoded = decodeAt(text, start);
    if (!decoded || start + decoded->second != end || !isUnicodeSpace(decoded->first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string escapeQueryValue(std::string_view text) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto byte = static_cast<uint8_t>(ch);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (unreserved) {
      out += ch;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0x0F];
    }
  }
  return out;
}

Result<GoogleBooksRequest> readGoogleBooksAnswer(std::string_view body) {
  try {
    json answer = json::parse(body);
    GoogleBooksRequest out;
    if (!isRecord(answer)) return out;
    readList(answer, "items", [&](const json& volume) {
      GoogleBooksVolume read;
      if (isRecord(volume)) {
        if (const json* info = member(volume, "volumeInfo")) read.Info = readVolumeInfo(*info);
      }
      out.Items.push_back(std::move(read));
    });
    return out;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Book bookFromVolume(const GoogleBooksVolumeInfo& info) {
  Book book;
  book.Title = info.Title;
  for (size_t i = 0; i < info.Authors.size(); ++i) {
    if (i > 0) book.Author += ", ";
    book.Author += info.Authors[i];
  }
  book.Publisher = info.Publisher;
  // Four characters, not bytes: the JSON reader has checked the text is UTF-8, so counting lead
  // bytes counts code points.
  size_t characters = 0;
  size_t end = 0;
  for (; end < info.PublishedDate.size(); ++end) {
    if ((static_cast<uint8_t>(info.PublishedDate[end]) & 0xC0) != 0x80) {
      if (characters == 4) break;
      ++characters;
    }
  }
  if (characters == 4) book.Year = info.PublishedDate.substr(0, end);
  return book;
}

}  // namespace varbo
