#pragma once
// Looks a book up by ISBN over HTTPS: first in the online book database's volume search, then, when
// that finds nothing or fails, in Open Library's ISBN data. Keeps no state and changes nothing; logs
// through the logger it is given.

#include <chrono>
#include <cstddef>
#include <string>

#include "logger/logger.h"
#include "settings/xdg.h"
#include "transactions/state.h"
#include "util/result.h"

namespace varbo {

// The public service; VARBO_BOOKS_API replaces it (tests point it at a server on loopback).
inline constexpr const char* DEFAULT_BOOKS_API = "https://www.googleapis.com";
// The second source; VARBO_OPENLIBRARY_API replaces it.
inline constexpr const char* DEFAULT_OPENLIBRARY_API = "https://openlibrary.org";
// The sources as the log and `varbo lookup` name them.
inline constexpr const char* GOOGLE_BOOKS_SOURCE = "Google Books";
inline constexpr const char* OPEN_LIBRARY_SOURCE = "Open Library";
// A server that takes the connection but never finishes the handshake.
inline constexpr std::chrono::milliseconds ISBN_CONNECT_TIMEOUT = std::chrono::seconds(10);
// The caller waits on the whole exchange; a stalled server must not hold it for ever.
inline constexpr std::chrono::milliseconds ISBN_TOTAL_TIMEOUT = std::chrono::seconds(30);
// A volume search answer for one ISBN is a few KiB; a larger body is refused, not buffered.
inline constexpr size_t ISBN_MAX_BODY_BYTES = 8 * 1024 * 1024;

struct IsbnLookupOptions {
  // Scheme and host (and port) of the volume search; "/books/v1/volumes" is appended.
  std::string booksApi = DEFAULT_BOOKS_API;
  // Scheme and host (and port) of the second source; "/api/books" is appended. Empty: no second source.
  std::string openLibraryApi;
  // A PEM bundle of the only CAs to trust; empty: the system's.
  std::string caFile;
  std::chrono::milliseconds connectTimeout = ISBN_CONNECT_TIMEOUT;
  std::chrono::milliseconds totalTimeout = ISBN_TOTAL_TIMEOUT;
  size_t maxBodyBytes = ISBN_MAX_BODY_BYTES;

  // VARBO_BOOKS_API, VARBO_OPENLIBRARY_API and VARBO_CA_FILE over the defaults; the limits stay at
  // their constants. The second source is the public one unless VARBO_OPENLIBRARY_API names another;
  // when only VARBO_BOOKS_API is set (a test's own server) there is no second source, so that a
  // lookup meant for loopback never goes out to the public service.
  static IsbnLookupOptions fromEnvironment(const EnvLookup& env = processEnvironment());
};

// Why a lookup failed, in the terms a person can act on.
enum class LookupFailure {
  NotFound,      // the database answered and knows no such book (404 or 410, no volume, several)
  NoConnection,  // no answer: name lookup, connection or transfer failed
  TimedOut,      // no whole answer within the time limits
  NotSecure,     // the server's certificate or the secure channel was refused, or not HTTPS
  Refused,       // another status of 400 to 499
  Busy,          // 429 or a server error (500 and up)
  BadAnswer,     // an answer that cannot be read: not JSON, wrong types, too large, another status
};

// A failed lookup: the technical error, which is logged and which the command line prints, and its
// kind, from which plainLookupText() makes the sentence the window shows.
struct LookupError {
  Error error;
  LookupFailure kind = LookupFailure::BadAnswer;
  const std::string& text() const { return error.text(); }
};

// One sentence in plain words for a person ("The book database does not know this ISBN.").
std::string plainLookupText(LookupFailure kind);

// The book whose ISBN the user typed, with title, authors, publisher, year and the typed ISBN
// (white space trimmed) filled in; or the error, one sentence: the HTTP client's own, "Bad response
// (N).", the JSON reader's own, or "ISBN not found in database." unless the answer holds exactly one
// volume. Blocks for the whole exchange; any thread. Options come from the environment.
Result<Book> lookupISBN(const std::string& isbn, Logger& isbnLookupLogger);

// The same with explicit options.
Result<Book> lookupISBN(const std::string& isbn, Logger& isbnLookupLogger, const IsbnLookupOptions& options);

struct IsbnAnswer {
  Book book;
  // GOOGLE_BOOKS_SOURCE or OPEN_LIBRARY_SOURCE.
  std::string source;
};

// The lookup with the source that answered. When both sources fail, the first one's error is
// returned (both are logged). The answering source is logged as "Looking up VALUE answered by SOURCE".
std::expected<IsbnAnswer, LookupError> lookupISBNWithSource(const std::string& isbn, Logger& isbnLookupLogger,
                                        const IsbnLookupOptions& options);

}  // namespace varbo
