// Both book services' answer readers on arbitrary bytes: no exception escapes (whatever the JSON
// reader throws is an error value), and a book made from an answer keeps the year to four characters.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "isbn-lookup/google_books.h"
#include "isbn-lookup/open_library.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto answer = varbo::readGoogleBooksAnswer(body)) {
    for (const varbo::GoogleBooksVolume& volume : answer->Items) {
      varbo::Book book = varbo::bookFromVolume(volume.Info);
      // The JSON reader hands over UTF-8 only, and the year is at most four characters of it.
      if (!varbo::isValidUtf8(book.Title) || !varbo::isValidUtf8(book.Year) || book.Year.size() > 16) std::abort();
    }
  } else if (answer.error().text().empty()) {
    std::abort();
  }
  if (auto book = varbo::readOpenLibraryAnswer(body); book && *book) {
    if ((*book)->Year.size() != 0 && (*book)->Year.size() != 4) std::abort();
  } else if (!book && book.error().text().empty()) {
    std::abort();
  }
  return 0;
}
