/*
 * Turns a typed ISBN into a Book by asking one HTTPS service and, if that gives no book, a second
 * one. lookupISBNWithSource() trims and escapes the input, then runs each source inside logged(),
 * where fetch() gets the body and that source's reader parses it. Failures travel as a
 * LookupError, which pairs the technical text with a kind that plainLookupText() can put into
 * words. Both lookupISBN() overloads end in the same function and drop the source and the kind.
 * The only state kept here between calls is libcurl's one-time set-up, made before the first
 * handle.
 */
#include "isbn-lookup/isbn_lookup.h"

#include <curl/curl.h>

#include <memory>

#include "isbn-lookup/google_books.h"
#include "isbn-lookup/open_library.h"
#include "util/duration.h"

namespace varbo {
namespace {

constexpr const char* VOLUMES_PATH = "/books/v1/volumes";
constexpr const char* OPEN_LIBRARY_PATH = "/api/books";
// Redirects are followed as a browser would, but only a few and only to HTTPS.
constexpr long MAX_REDIRECTS = 10;

// libcurl's global set-up is not safe to race; every lookup passes through here first.
bool curlReady() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for it. The outcome is kept, so a failed set-up is not tried again and later lookups fail in
  // fetch() as well.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What onBody() needs across the calls libcurl makes for one transfer. fetch() keeps it on its
// stack and hands out a raw pointer, so it must stay in place while the transfer runs; the handle
// in it is borrowed.
struct Transfer {
  CURL* curl = nullptr;
  size_t maxBodyBytes = 0;
  std::string body;
  // Tells a stop for size from a stop for status, since libcurl reports the same write error for
  // both.
  bool tooLarge = false;
};

// libcurl calls this for each piece of the body as it arrives. Returning anything but the number
// of bytes given ends the transfer with a write error, which fetch() then explains from the status
// or from tooLarge.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 answer is read; any other closes the body at once.
  if (status != 200) return CURL_WRITEFUNC_ERROR;
  // Subtracting from the limit avoids an overflowing sum, and the body never grows past the limit,
  // so the difference cannot wrap. With a limit of 100 and 90 bytes held, 10 more are taken and 11
  // are refused.
  if (bytes > transfer->maxBodyBytes - transfer->body.size()) {
    transfer->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

std::unexpected<LookupError> failAs(LookupFailure kind, std::string text) {
  return std::unexpected(LookupError{Error(std::move(text)), kind});
}

// The kind of a transfer that ended without a whole answer.
LookupFailure transferFailure(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return LookupFailure::TimedOut;
    // fetch() allows only https, so a base address with plain http ends with this code and counts
    // as not secure.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return LookupFailure::NotSecure;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      return LookupFailure::BadAnswer;
    default:
      return LookupFailure::NoConnection;
  }
}

// Called for a status other than 200. The order matters: 404, 410, 429 and the 500s must be picked
// out before the general test for 400 and up. So 503 gives Busy, 403 gives Refused and 204 gives
// BadAnswer.
LookupFailure statusFailure(long status) {
  if (status == 404 || status == 410) return LookupFailure::NotFound;
  if (status == 429 || status >= 500) return LookupFailure::Busy;
  if (status >= 400) return LookupFailure::Refused;
  return LookupFailure::BadAnswer;
}

std::string tooLargeText(size_t limit) { return "Response too large (more than " + std::to_string(limit) + " bytes)."; }

}  // namespace

IsbnLookupOptions IsbnLookupOptions::fromEnvironment(const EnvLookup& env) {
  IsbnLookupOptions options;
  // An empty value counts as not given, so an empty VARBO_OPENLIBRARY_API does not by itself
  // switch the second source off.
  std::string booksApi = env("VARBO_BOOKS_API");
  if (!booksApi.empty()) options.booksApi = booksApi;
  if (std::string api = env("VARBO_OPENLIBRARY_API"); !api.empty()) {
    options.openLibraryApi = api;
  } else if (booksApi.empty()) {
    options.openLibraryApi = DEFAULT_OPENLIBRARY_API;
  }
  options.caFile = env("VARBO_CA_FILE");
  return options;
}

namespace {

std::string withoutTrailingSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// One HTTPS GET: the body of a 200 answer, or the error (the HTTP client's own, "Bad response (N).",
// or the size limit's).
std::expected<std::string, LookupError> fetch(const std::string& url, const IsbnLookupOptions& options) {
  // Owns the handle, so every return below frees it. A failed set-up gives a null handle, for
  // which unique_ptr does not call the deleter.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curlReady() ? curl_easy_init() : nullptr,
                                                           &curl_easy_cleanup);
  if (!curl) return failAs(LookupFailure::NoConnection, "Could not start the HTTP client.");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.maxBodyBytes = options.maxBodyBytes;
  // Zeroed so that clientError() can tell whether libcurl wrote a message.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Both settings are needed: this one limits the URL given, the next one the targets of
  // redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // The first check is of the certificate's chain of trust; the second, with the value 2, is that
  // its name matches the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    // A bundle of our own replaces the system's trust, folder included.
    curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // curl_easy_setopt() is variadic and converts nothing, so each number must already have the type
  // libcurl reads: hence the casts and the L suffixes.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  // Refuses a body whose announced length is over the limit; onBody() counts the bytes for answers
  // that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  // Signals would reach whichever thread runs the lookup.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  // Blocks until the exchange ends, with onBody() running on this same thread.
  CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Prefers libcurl's detailed message and falls back on the general text for the code. Line ends
  // are cut off the end to keep the error to one line.
  auto clientError = [&] {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  // The order of these tests settles what an error means. Status 0 is no HTTP response at all, so
  // the client's error is reported. A 404 with a body makes onBody() stop the transfer, so result
  // is an error too, yet the status is the real cause. Only after a 200 do the size limit and
  // other transfer errors count.
  if (result != CURLE_OK && status == 0) return failAs(transferFailure(result), clientError());
  if (status != 200) return failAs(statusFailure(status), "Bad response (" + std::to_string(status) + ").");
  if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    return failAs(LookupFailure::BadAnswer, tooLargeText(options.maxBodyBytes));
  }
  // A 200 whose body broke off, for instance at the time limit, is still a failure, and the part
  // received is dropped.
  if (result != CURLE_OK) return failAs(transferFailure(result), clientError());
  return std::move(transfer.body);
}

// Runs one source's exchange between its two log lines: "Looking up VALUE[ at SOURCE]" and the line
// that ends it ("... took T" or "... failed after T with error: E").
using LookupResult = std::expected<Book, LookupError>;

// Runs the exchange once and returns its result unchanged. lookingUp() repeats the same opening
// words on both lines, so they can be matched in a log shared by several lookups; a null `at`
// leaves the source out.
template <class Exchange>
LookupResult logged(Logger& log, const std::string& value, const char* at, Exchange exchange) {
  auto lookingUp = [&](auto&&... rest) {
    if (at == nullptr) {
      log.log("Looking up", value, rest...);
    } else {
      log.log("Looking up", value, "at", at, rest...);
    }
  };
  lookingUp();
  Stopwatch watch;
  LookupResult book = exchange();
  if (!book) {
    lookingUp("failed after", watch.elapsed(), "with error:", book.error().error);
  } else {
    lookingUp("took", watch.elapsed());
  }
  return book;
}

}  // namespace

Result<Book> lookupISBN(const std::string& isbn, Logger& isbnLookupLogger) {
  return lookupISBN(isbn, isbnLookupLogger, IsbnLookupOptions::fromEnvironment());
}

Result<Book> lookupISBN(const std::string& isbn, Logger& isbnLookupLogger, const IsbnLookupOptions& options) {
  auto answer = lookupISBNWithSource(isbn, isbnLookupLogger, options);
  if (!answer) return std::unexpected(answer.error().error);
  return std::move(answer->book);
}

std::string plainLookupText(LookupFailure kind) {
  // There is no default, so a compiler that checks enum switches can point out a kind added later.
  // BadAnswer shares the final return with values outside the enum.
  switch (kind) {
    case LookupFailure::NotFound:
      return "The book database does not know this ISBN.";
    case LookupFailure::NoConnection:
      return "The book database could not be reached. Is this computer connected to the internet?";
    case LookupFailure::TimedOut:
      return "The book database did not answer in time. Please try again later.";
    case LookupFailure::NotSecure:
      return "The connection to the book database could not be made secure, so the lookup was not made.";
    case LookupFailure::Refused:
      return "The book database refused this lookup. Please check the ISBN.";
    case LookupFailure::Busy:
      return "The book database is busy or out of order. Please try again in a few minutes.";
    case LookupFailure::BadAnswer:
      break;
  }
  return "The book database sent an answer that could not be read.";
}

std::expected<IsbnAnswer, LookupError> lookupISBNWithSource(const std::string& isbn, Logger& isbnLookupLogger,
                                        const IsbnLookupOptions& options) {
  // The query carries the escaped form; the book keeps what the user typed, so that a "+" or "%2B"
  // never reaches the catalogue in place of a space or a plus sign.
  std::string typed = trimUnicodeSpace(isbn);
  // Shared by both URLs and the log lines: "978 3" is sent and logged as "978+3".
  std::string value = escapeQueryValue(typed);

  LookupResult first = logged(isbnLookupLogger, value, nullptr, [&]() -> LookupResult {
    auto body = fetch(withoutTrailingSlashes(options.booksApi) + VOLUMES_PATH + "?q=isbn:" + value, options);
    if (!body) return std::unexpected(body.error());
    auto answer = readGoogleBooksAnswer(*body);
    if (!answer) return failAs(LookupFailure::BadAnswer, answer.error().text());
    // Several volumes fail just as none does, since nothing here could choose between them; the
    // second source then gets its turn.
    if (answer->Items.size() != 1) return failAs(LookupFailure::NotFound, "ISBN not found in database.");
    return bookFromVolume(answer->Items.front().Info);
  });
  const char* source = GOOGLE_BOOKS_SOURCE;
  LookupResult book = first;
  // Any failure of the first source leads here, a time-out as much as an unknown ISBN. A caller
  // may thus wait through two total time limits, 60 seconds with the defaults. `first` is left
  // untouched because its error may still be needed.
  if (!first && !options.openLibraryApi.empty()) {
    source = OPEN_LIBRARY_SOURCE;
    book = logged(isbnLookupLogger, value, OPEN_LIBRARY_SOURCE, [&]() -> LookupResult {
      auto body = fetch(withoutTrailingSlashes(options.openLibraryApi) + OPEN_LIBRARY_PATH + "?bibkeys=ISBN:" + value +
                            "&format=json&jscmd=data",
                        options);
      if (!body) return std::unexpected(body.error());
      auto answer = readOpenLibraryAnswer(*body);
      if (!answer) return failAs(LookupFailure::BadAnswer, answer.error().text());
      // Two layers: the Result tested above carries a reader error, while an empty optional inside
      // it means there was no single record.
      if (!*answer) return failAs(LookupFailure::NotFound, "ISBN not found in database.");
      return std::move(**answer);
    });
  }
  // Both failed: the first source's error, which is the one the user knows.
  if (!book) return std::unexpected(first ? book.error() : first.error());
  isbnLookupLogger.log("Looking up", value, "answered by", source);
  // Neither reader fills Isbn, so it is set here for both sources.
  book->Isbn = typed;
  return IsbnAnswer{std::move(*book), source};
}

}  // namespace varbo
