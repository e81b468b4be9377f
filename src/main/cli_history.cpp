/*
 * Turns the arguments of a history command into a request, then prints what the ledger answers as
 * tab-separated lines. Parsing finishes before the ledger is asked anything, so a bad argument
 * prints no partial list. A request takes one of two roads, deleted books or field changes, and
 * both write their times through isoTime.
 */
#include "main/cli_history.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "util/hex.h"

namespace varbo {

Result<HistoryRequest> parseHistoryArgs(const std::vector<std::string>& args) {
  HistoryRequest request;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--deleted") {
      request.deleted = true;
    } else if (arg == "--limit") {
      if (i + 1 >= args.size()) return fail("The option --limit needs a value.");
      const std::string& text = args[++i];
      size_t limit = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
      // Text left over ("5x"), a minus sign and a number too large for size_t all fail here. A
      // typed 0 is refused because 0 in the request means no limit.
      if (ec != std::errc() || end != text.data() + text.size() || limit == 0) {
        return fail("The option --limit needs a positive whole number.");
      }
      request.limit = limit;
    } else if (!arg.starts_with("--") && !request.bookId) {
      request.bookId = arg;
    } else {
      return fail("Usage: varbo history [BOOK-ID] [--limit N] | varbo history --deleted [--limit N]");
    }
  }
  if (request.deleted && request.bookId) return fail("--deleted lists every deleted book; it takes no book id.");
  return request;
}

std::string isoTime(int64_t milliseconds) {
  // Floor division, so that times before 1970 keep a millisecond part in 0..999.
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  // For -1 the division gives 0 and the remainder -1; this makes them -1 and 999, printed as
  // 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(rest));
  return text;
}

Status printHistory(const HistoryRequest& request, const Ledger& ledger) {
  if (request.deleted) {
    auto deleted = ledger.deletedBooks();
    // deletedBooks takes no limit, so the list is cut here, keeping its front.
    if (request.limit != 0 && deleted.size() > request.limit) deleted.resize(request.limit);
    for (const DeletedBook& d : deleted) {
      std::printf("%s\t%s\t%s\t%s\t%s\n", isoTime(d.deletedAt).c_str(), d.last.Id.c_str(), d.last.Title.c_str(),
                  d.last.Author.c_str(), toHex(d.deletedBy).c_str());
    }
    return {};
  }
  auto changes = ledger.bookHistory(request.bookId, request.limit);
  // Without a book id an empty result is a success that prints nothing.
  if (changes.empty() && request.bookId) return fail("No book with the id " + *request.bookId + " in the ledger.");
  for (const BookChange& c : changes) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", isoTime(c.time).c_str(), c.bookId.c_str(), c.field.c_str(),
                c.oldValue.c_str(), c.newValue.c_str(), toHex(c.actor).c_str());
  }
  return {};
}

}  // namespace varbo
