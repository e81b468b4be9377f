#pragma once
// The pure half of the book lookup: the query value made from what the user typed, and the online
// book database's volume search answer read into a Book. No I/O; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "transactions/state.h"
#include "util/result.h"

namespace varbo {

struct GoogleBooksIdentifier {
  std::string Type;
  std::string Identifier;
};

struct GoogleBooksVolumeInfo {
  std::string Title;
  std::vector<std::string> Authors;
  std::string Publisher;
  std::string PublishedDate;
  // Read with the rest, so that a wrong type here also makes the answer unreadable; not used.
  std::vector<GoogleBooksIdentifier> Identifiers;
};

struct GoogleBooksVolume {
  GoogleBooksVolumeInfo Info;
};

struct GoogleBooksRequest {
  std::vector<GoogleBooksVolume> Items;
};

// `text` without Unicode white space (the White_Space property) at either end. Bytes that are not
// UTF-8 count as non-space.
std::string trimUnicodeSpace(std::string_view text);

// `text` escaped as a URL query value: ASCII letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX" in upper-case hexadecimal.
std::string escapeQueryValue(std::string_view text);

// Reads a volume search answer. Keys other than those of the records are ignored; an absent key or
// a JSON null leaves its field empty; a value of another JSON type, or a body that is not JSON,
// gives the JSON reader's own error. Never throws.
[[nodiscard]] Result<GoogleBooksRequest> readGoogleBooksAnswer(std::string_view body);

// The book a volume describes: title, authors joined with ", ", publisher, and the first four
// characters of the published date as the year (empty when it is shorter). Id, Isbn, Scannable and
// Location stay empty.
Book bookFromVolume(const GoogleBooksVolumeInfo& info);

}  // namespace varbo
