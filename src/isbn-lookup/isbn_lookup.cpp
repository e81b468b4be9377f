#include "isbn-lookup/isbn_lookup.h"

#include <curl/curl.h>

#include <memory>

#include "isbn-lookup/google_books.h"
#include "util/duration.h"

namespace varbo {
namespace {

constexpr const char* VOLUMES_PATH = "/books/v1/volumes";
// Redirects are followed as a browser would, but only a few and only to HTTPS.
constexpr long MAX_REDIRECTS = 10;

// libcurl's global set-up is not safe to race; every lookup passes through here first.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  CURL* curl = nullptr;
  size_t maxBodyBytes = 0;
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 answer is read; any other closes the body at once.
  if (status != 200) return CURL_WRITEFUNC_ERROR;
  if (bytes > transfer->maxBodyBytes - transfer->body.size()) {
    transfer->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

std::string tooLargeText(size_t limit) { return "Response too large (more than " + std::to_string(limit) + " bytes)."; }

}  // namespace

IsbnLookupOptions IsbnLookupOptions::fromEnvironment(const EnvLookup& env) {
  IsbnLookupOptions options;
  if (std::string api = env("VARBO_BOOKS_API"); !api.empty()) options.booksApi = api;
  options.caFile = env("VARBO_CA_FILE");
  return options;
}

Result<Book> lookupISBN(const std::string& isbn, Logger& isbnLookupLogger) {
  return lookupISBN(isbn, isbnLookupLogger, IsbnLookupOptions::fromEnvironment());
}

Result<Book> lookupISBN(const std::string& isbn, Logger& isbnLookupLogger, const IsbnLookupOptions& options) {
  // The query carries the escaped form; the book keeps what the user typed, so that a "+" or "%2B"
  // never reaches the catalogue in place of a space or a plus sign.
  std::string typed = trimUnicodeSpace(isbn);
  std::string value = escapeQueryValue(typed);
  isbnLookupLogger.log("Looking up", value);
  Stopwatch watch;
  auto failure = [&](std::string text) -> Result<Book> {
    Error error(std::move(text));
    isbnLookupLogger.log("Looking up", value, "failed after", watch.elapsed(), "with error:", error);
    return std::unexpected(error);
  };

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curlReady() ? curl_easy_init() : nullptr,
                                                           &curl_easy_cleanup);
  if (!curl) return failure("Could not start the HTTP client.");
  std::string base = options.booksApi;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + VOLUMES_PATH + "?q=isbn:" + value;

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.maxBodyBytes = options.maxBodyBytes;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    // A bundle of our own replaces the system's trust, folder included.
    curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  // Signals would reach whichever thread runs the lookup.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  auto clientError = [&] {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  if (result != CURLE_OK && status == 0) return failure(clientError());
  if (status != 200) return failure("Bad response (" + std::to_string(status) + ").");
  if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) return failure(tooLargeText(options.maxBodyBytes));
  if (result != CURLE_OK) return failure(clientError());

  auto answer = readGoogleBooksAnswer(transfer.body);
  if (!answer) return failure(answer.error().text());
  if (answer->Items.size() != 1) return failure("ISBN not found in database.");
  isbnLookupLogger.log("Looking up", value, "took", watch.elapsed());
  Book book = bookFromVolume(answer->Items.front().Info);
  book.Isbn = typed;
  return book;
}

}  // namespace varbo
