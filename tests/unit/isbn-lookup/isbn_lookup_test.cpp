// The book lookup against a real HTTPS server on loopback, with a certificate authority made here.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "isbn-lookup/google_books.h"
#include "isbn-lookup/isbn_lookup.h"
#include "isbn-lookup/open_library.h"
#include "support/google_books_answers.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace varbo {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup,
// which does not see functions in an unnamed namespace nested in the type's own. A failed
// comparison of books then prints their fields, with quotes that make an empty field or a stray
// space visible.
void PrintTo(const Book& b, std::ostream* os) {
  *os << "{Title: \"" << b.Title << "\", Author: \"" << b.Author << "\", Publisher: \"" << b.Publisher << "\", Year: \""
      << b.Year << "\", Isbn: \"" << b.Isbn << "\"}";
}

namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;
using test::HttpsServer;
using test::TestCertificateAuthority;

// The start of each request target expected at the first source. ServerAnswers cuts this many
// characters off a case's target to get the escaped value, so each target in the table must begin
// with it.
const std::string VOLUMES = "/books/v1/volumes?q=isbn:";

// All five arguments are strings, so two in the wrong order still compile; the order is title,
// author, publisher, year, ISBN.
Book bookOf(std::string title, std::string author, std::string publisher, std::string year, std::string isbn) {
  Book book;
  book.Title = std::move(title);
  book.Author = std::move(author);
  book.Publisher = std::move(publisher);
  book.Year = std::move(year);
  book.Isbn = std::move(isbn);
  return book;
}

// The argument is pasted in as raw JSON, without quoting or checks. That lets a case pass "{}" for
// a volume without fields, or "[]" for a value of the wrong type.
std::string oneVolume(const std::string& volumeInfo) {
  return R"({"kind": "books#volumes", "totalItems": 1, "items": [{"kind": "books#volume", "volumeInfo": )" +
         volumeInfo + "}]}";
}

// One case passes false for contentLength: BodyOverTheLimitWithoutLength, where the size limit has
// to hold although the client is not told the size beforehand.
CannedAnswer answer(int status, std::string body, bool contentLength = true) {
  CannedAnswer canned;
  canned.status = status;
  canned.body = std::move(body);
  canned.contentLength = contentLength;
  return canned;
}

CannedAnswer ok(std::string body) { return answer(200, std::move(body)); }

// Only the mode is set; status and body keep their defaults, since the tests that use it expect
// the client to give up waiting.
CannedAnswer silent(CannedAnswer::Mode mode) {
  CannedAnswer canned;
  canned.mode = mode;
  return canned;
}

// Shared by every test: making keys is the slow part.
struct Pki {
  Pki() : ca("Varbo Test CA"), otherCa("Some Other CA") {
    // The HTTP client honours proxy variables; the server is on loopback. Set before any lookup thread.
    ::setenv("no_proxy", "127.0.0.1", 1);
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place with
    // the name it picked.
    char pattern[] = "/tmp/varbo-isbn-XXXXXX";
    dir = ::mkdtemp(pattern);
    // The directory must exist by now. The file holds the certificate of `ca` alone, so a client
    // given this file has no reason to accept what `otherCa` signs.
    caFile = dir + "/ca.pem";
    ca.writeCertificate(caFile);
    server = ca.issueServer({"localhost"}, {"127.0.0.1"});
    // The same names as `server`, so the signer is the only thing wrong with it.
    otherCaServer = otherCa.issueServer({"localhost"}, {"127.0.0.1"});
    wrongHostServer = ca.issueServer({"books.example"}, {"192.0.2.1"});
  }
  ~Pki() { std::filesystem::remove_all(dir); }
  TestCertificateAuthority ca;
  TestCertificateAuthority otherCa;
  std::string dir;
  std::string caFile;
  test::TlsIdentity server;
  test::TlsIdentity otherCaServer;
  test::TlsIdentity wrongHostServer;
};

Pki& pki() {
  // Built at the first call and destroyed at exit, which also removes the directory. Each test
  // that does a lookup calls this on its own thread first, so setenv has run before another thread
  // could be reading the environment.
  static Pki instance;
  return instance;
}

// Not derived from testing::Test itself, so that both the plain suite and the parameterised one
// can inherit it next to their own GoogleTest base without getting that base twice.
class LookupFixture {
 protected:
  LookupFixture() : logging(switches, update) { switches.logIsbnLookup = true; }

  // Leaves openLibraryApi at its default. Tests that use these options unchanged expect a single
  // request and a log that ends with the first source's lines, so a test that wants the second
  // source sets it itself.
  IsbnLookupOptions optionsFor(const HttpsServer& server) {
    IsbnLookupOptions options;
    options.booksApi = server.baseUrl();
    options.caFile = pki().caFile;
    return options;
  }

  // The lookup's two log lines: "Looking up VALUE" and the line that ends it, ending at slot `last`.
  void expectLogLines(const std::string& value, const std::string& ending, int last = 1023) {
    // Slot 1023 holds the newest entry and lower slots hold older ones. With last = 1022, for
    // example, the starting line is looked for in slot 1021.
    std::string started = logging.logEntryAt(last - 1);
    std::string ended = logging.logEntryAt(last);
    EXPECT_TRUE(started.ends_with(" [ISBN LOOKUP] Looking up " + value + "\n")) << started;
    // The value is matched by \S+, which takes no space, so a line about "1 at Open Library" does
    // not fit and only the first source's line passes. regex_match needs the whole entry to fit,
    // including the line break at its end.
    std::regex form("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[ISBN LOOKUP\\] Looking up (\\S+) " + ending + "\n");
    EXPECT_TRUE(std::regex_match(ended, form)) << ended;
  }
  // A success ends with the line that names the source.
  void expectSuccessLog(const std::string& value, const std::string& source = GOOGLE_BOOKS_SOURCE) {
    // A success writes three lines: started in slot 1021, the duration in 1022 and the source in
    // 1023. Hence 1022 here in place of the default.
    expectLogLines(value, "took [0-9.]+(ns|µs|ms|s)", 1022);
    EXPECT_TRUE(logging.logEntryAt(1023).ends_with(" [ISBN LOOKUP] Looking up " + value + " answered by " + source + "\n"))
        << logging.logEntryAt(1023);
  }
  void expectFailureLog(const std::string& value, const std::string& error) {
    // The error text goes into a regular expression, so it is escaped first. The duration may mix
    // units, such as 1m2.5s, which is why h, m and s are allowed among the digits.
    expectLogLines(value, "failed after [0-9.hms]+(ns|µs|ms|s) with error: " + escapeRegex(error));
  }
  static std::string escapeRegex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement $& stands for the matched character, so each special one gets a
    // backslash: "Bad response (404)." becomes "Bad response \(404\)\.". Unescaped, the
    // parentheses would form a group and the literal ones in the log would not match.
    return std::regex_replace(text, special, R"(\$&)");
  }

  // The order of these three matters. Members are initialised in the order they are declared, and
  // `logging` is built from the other two, so it must stay last.
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging;
};

// One row of the table: what is typed, what the server sends back, and what must come of it.
// `typed` is the raw input, while `target` holds its trimmed and escaped form.
struct ServerCase {
  const char* name;
  std::string typed;
  CannedAnswer answer;
  // The request target the server must see.
  std::string target;
  // Also chooses the branch of the test: with a book the lookup must succeed, without one it must
  // fail with `error`.
  std::optional<Book> book;
  // The exact error, or its start when errorIsPrefix (the JSON reader's own texts).
  std::string error;
  bool errorIsPrefix = false;
};

// Together with refused() this keeps a row consistent: a row made here has a book and no error
// text, one made there has an error text and no book.
ServerCase found(const char* name, std::string typed, CannedAnswer canned, std::string target, Book book) {
  return {name, std::move(typed), std::move(canned), std::move(target), std::move(book), "", false};
}

ServerCase refused(const char* name, std::string typed, CannedAnswer canned, std::string target, std::string error,
                   bool errorIsPrefix = false) {
  return {name, std::move(typed), std::move(canned), std::move(target), std::nullopt, std::move(error), errorIsPrefix};
}

// In the unnamed namespace, unlike the one for Book, because ServerCase itself lives there and
// GoogleTest looks beside the type.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerAnswers : public LookupFixture, public testing::TestWithParam<ServerCase> {};

TEST_P(ServerAnswers, GiveTheBookOrTheError) {
  const ServerCase& c = GetParam();
  HttpsServer server(pki().server, c.answer);
  IsbnLookupOptions options = optionsFor(server);
  // Small enough that the bodies of 5000 and 100000 bytes exceed it, while the answers meant to be
  // read must fit.
  options.maxBodyBytes = 4096;
  Result<Book> result = lookupISBN(c.typed, logging.isbnLookupLogger, options);

  // Compares the full list, so it also proves that exactly one request was made, for failures too:
  // an error status or an unreadable body leads to no second try.
  EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET " + c.target + " HTTP/1.1"});
  // The log carries the escaped value, the book the trimmed one. For " 12 34+5 " the log lines say
  // 12+34%2B5 while the book's Isbn is "12 34+5".
  std::string value = c.target.substr(VOLUMES.size());
  if (c.book) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, *c.book);
    expectSuccessLog(value);
    return;
  }
  ASSERT_FALSE(result.has_value()) << result->Title;
  if (c.errorIsPrefix) {
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
  } else {
    EXPECT_EQ(result.error().text(), c.error);
  }
  // Uses the text that was returned, not c.error, so it works for prefix cases too and proves that
  // the caller and the log get the same words.
  expectFailureLog(value, result.error().text());
}

const std::string NOT_FOUND = "ISBN not found in database.";
// The start of the JSON library's message for a wrong type. The cases append the type that was
// wanted and the one found, as in "string, but is number".
const std::string TYPE_ERROR = "[json.exception.type_error.302] type must be ";

// Each row becomes a test named after its `name`, so names must be unique and use only letters,
// digits and underscores. The rows fix these rules: the year is the first four characters of the
// date, or empty if there are fewer, so "200" gives none; exactly one volume counts as found, so
// two are an error like none; a field that is absent or null reads as empty, but one of the wrong
// type fails the whole answer. In the query a space becomes +, a typed + becomes %2B, and é
// becomes two escapes, one for each UTF-8 byte.
INSTANTIATE_TEST_SUITE_P(
    Lookup, ServerAnswers,
    testing::Values(
        found("OneVolumeWithEveryField", "9783100483516", ok(test::ANSWER_ONE_VOLUME), VOLUMES + "9783100483516",
              bookOf("Der Zauberberg", "Thomas Mann", "S. Fischer", "2004", "9783100483516")),
        found("TwoAuthorsJoinedInOrder", "1", ok(oneVolume(R"({"title": "T", "authors": ["Ann", "Bob"]})")),
              VOLUMES + "1", bookOf("T", "Ann, Bob", "", "", "1")),
        found("VolumeWithoutFieldsIsNoError", "1", ok(oneVolume("{}")), VOLUMES + "1", bookOf("", "", "", "", "1")),
        found("NullFieldsReadAsEmpty", "1", ok(oneVolume(R"({"title": null, "authors": null, "publishedDate": null})")),
              VOLUMES + "1", bookOf("", "", "", "", "1")),
        found("DateOfFourCharacters", "1", ok(oneVolume(R"({"publishedDate": "2004"})")), VOLUMES + "1",
              bookOf("", "", "", "2004", "1")),
        found("DateOfThreeCharacters", "1", ok(oneVolume(R"({"publishedDate": "200"})")), VOLUMES + "1",
              bookOf("", "", "", "", "1")),
        // Characters, not bytes: four full-width digits are twelve bytes.
        found("YearCountsCharacters", "1", ok(oneVolume(R"({"publishedDate": "２００４年"})")), VOLUMES + "1",
              bookOf("", "", "", "２００４", "1")),
        found("ThreeWideCharactersGiveNoYear", "1", ok(oneVolume(R"({"publishedDate": "２００"})")), VOLUMES + "1",
              bookOf("", "", "", "", "1")),
        found("SpacesAroundAreTrimmed", " \t 9783100483516\u00a0\u3000\n", ok(test::ANSWER_ONE_VOLUME),
              VOLUMES + "9783100483516",
              bookOf("Der Zauberberg", "Thomas Mann", "S. Fischer", "2004", "9783100483516")),
        // The query is escaped; the book keeps what was typed.
        found("SpaceAndPlusInsideAreEscapedInTheQueryOnly", " 12 34+5 ", ok(test::ANSWER_ONE_VOLUME),
              VOLUMES + "12+34%2B5", bookOf("Der Zauberberg", "Thomas Mann", "S. Fischer", "2004", "12 34+5")),
        found("EveryOtherByteIsPercentEncoded", "a-_.~/&=%é", ok(test::ANSWER_ONE_VOLUME),
              VOLUMES + "a-_.~%2F%26%3D%25%C3%A9",
              bookOf("Der Zauberberg", "Thomas Mann", "S. Fischer", "2004", "a-_.~/&=%é")),
        refused("TwoVolumes", "1", ok(test::ANSWER_TWO_VOLUMES), VOLUMES + "1", NOT_FOUND),
        refused("NoItemsKey", "1", ok(test::ANSWER_NO_ITEMS), VOLUMES + "1", NOT_FOUND),
        refused("ItemsNull", "1", ok(R"({"totalItems": 0, "items": null})"), VOLUMES + "1", NOT_FOUND),
        refused("ItemsEmpty", "1", ok(R"({"items": []})"), VOLUMES + "1", NOT_FOUND),
        refused("NullAnswer", "1", ok("null"), VOLUMES + "1", NOT_FOUND),
        refused("Status404", "1", answer(404, R"({"error": {"code": 404}})"), VOLUMES + "1", "Bad response (404)."),
        refused("Status429", "1", answer(429, test::ANSWER_ONE_VOLUME), VOLUMES + "1", "Bad response (429)."),
        // A large error page is not read: the body is closed at once.
        refused("Status500WithBodyOverTheLimit", "1", answer(500, std::string(100000, 'x')), VOLUMES + "1",
                "Bad response (500)."),
        refused("NotJson", "1", ok(test::ANSWER_NOT_JSON), VOLUMES + "1", "[json.exception.parse_error.101]", true),
        refused("EmptyBody", "1", ok(""), VOLUMES + "1", "[json.exception.parse_error.101]", true),
        refused("JsonFollowedByMore", "1", ok(std::string(test::ANSWER_NO_ITEMS) + " {}"), VOLUMES + "1",
                "[json.exception.parse_error.101]", true),
        refused("TitleIsANumber", "1", ok(oneVolume(R"({"title": 42})")), VOLUMES + "1",
                TYPE_ERROR + "string, but is number"),
        refused("AuthorsIsAText", "1", ok(oneVolume(R"({"authors": "Ann"})")), VOLUMES + "1",
                TYPE_ERROR + "array, but is string"),
        refused("ItemsIsAnObject", "1", ok(R"({"items": {"volumeInfo": {}}})"), VOLUMES + "1",
                TYPE_ERROR + "array, but is object"),
        refused("VolumeInfoIsAList", "1", ok(oneVolume("[]")), VOLUMES + "1", TYPE_ERROR + "object, but is array"),
        // Unused fields are read too: a wrong type there is as unreadable.
        refused("IdentifierIsANumber", "1", ok(oneVolume(R"({"industryIdentifiers": [{"identifier": 9}]})")),
                VOLUMES + "1", TYPE_ERROR + "string, but is number"),
        refused("AnswerIsAList", "1", ok("[]"), VOLUMES + "1", TYPE_ERROR + "object, but is array"),
        // Any error of the JSON reader is the answer's error, this one not a syntax error.
        refused("NumberPastADouble", "1", ok(oneVolume(R"({"title": "T", "pageCount": 1e99999})")), VOLUMES + "1",
                "[json.exception.out_of_range.406] number overflow parsing '1e99999'", true),
        refused("BodyOverTheLimit", "1", ok(std::string(5000, ' ')), VOLUMES + "1",
                "Response too large (more than 4096 bytes)."),
        refused("BodyOverTheLimitWithoutLength", "1", answer(200, std::string(100000, ' '), false), VOLUMES + "1",
                "Response too large (more than 4096 bytes).")),
    [](const testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

class Lookup : public LookupFixture, public testing::Test {};

// Failures before any response: the HTTP client's own error, and no request reaches a server that
// the client does not trust.
TEST_F(Lookup, RefusesAServerItCannotTrust) {
  // The first identity has the right names and the wrong signer, the second the reverse, so the
  // two checks are tested apart.
  for (const test::TlsIdentity* identity : {&pki().otherCaServer, &pki().wrongHostServer}) {
    // The canned answer is a good one: if the certificate were accepted the lookup would succeed
    // and the test would fail.
    HttpsServer server(*identity, ok(test::ANSWER_ONE_VOLUME));
    Result<Book> result = lookupISBN("1", logging.isbnLookupLogger, optionsFor(server));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("certificate"), std::string::npos) << result.error().text();
    // The refusal has to come before the request is sent, so the typed value does not reach such a
    // server.
    EXPECT_TRUE(server.requestLines().empty());
    expectFailureLog("1", result.error().text());
  }
}

TEST_F(Lookup, TrustsTheSystemCasWithoutACaFile) {
  HttpsServer server(pki().server, ok(test::ANSWER_ONE_VOLUME));
  IsbnLookupOptions options = optionsFor(server);
  // The test authority is not among the system's, so the server that other tests accept must be
  // refused here. This shows that an empty caFile does not switch the check off.
  options.caFile.clear();
  Result<Book> result = lookupISBN("1", logging.isbnLookupLogger, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text().find("certificate"), std::string::npos) << result.error().text();
}

TEST_F(Lookup, ServerThatNeverAnswersFailsWithinTheLimits) {
  for (auto mode : {CannedAnswer::Mode::SilentAccept, CannedAnswer::Mode::StallAfterRequest}) {
    HttpsServer server(pki().server, silent(mode));
    IsbnLookupOptions options = optionsFor(server);
    // Far below the defaults of 10 and 30 seconds, to keep the test short. The limits belong to
    // one lookup, so each pass of the loop gets them anew.
    options.connectTimeout = 300ms;
    options.totalTimeout = 600ms;
    Result<Book> result = lookupISBN("1", logging.isbnLookupLogger, options);
    ASSERT_FALSE(result.has_value());
    std::string text = result.error().text();
    // The wording is the HTTP client's own; in lower case, "Timeout" and "timed out" both contain
    // "time".
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    EXPECT_NE(text.find("time"), std::string::npos) << result.error().text();
    expectFailureLog("1", result.error().text());
  }
}

// A loopback port that refuses connections: bound once, never listened on, closed again.
std::string closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which asks the kernel to pick a free port at bind. getsockname then
  // overwrites `addr` with the port chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The port is stored in network byte order. Without ntohs a little-endian machine would turn
  // port 8080 (0x1F90) into 36895 (0x901F).
  return std::to_string(ntohs(addr.sin_port));
}

TEST_F(Lookup, NoServerAndPlainHttpGiveTheClientsError) {
  std::string port = closedPort();

  IsbnLookupOptions options;
  options.caFile = pki().caFile;
  // Both addresses use the same closed port, so neither can produce an answer. They differ only in
  // the scheme.
  for (std::string api : {"https://127.0.0.1:" + port, "http://127.0.0.1:" + port}) {
    options.booksApi = api;
    Result<Book> result = lookupISBN("1", logging.isbnLookupLogger, options);
    ASSERT_FALSE(result.has_value()) << api;
    // The exact words come from the client, so the test asks only that there are some and that the
    // log repeats them.
    EXPECT_FALSE(result.error().text().empty());
    expectFailureLog("1", result.error().text());
  }
}

// What kind of failure each way of failing is, for the sentence a person reads; the technical text
// stays the one the failure line logs.
TEST_F(Lookup, EachFailureHasTheKindAPersonCanActOn) {
  // Several causes share a kind. A 404, a 410, an empty result and an ambiguous one all mean
  // NotFound; 429 and 503 both mean Busy; any answer here that arrives but cannot be used, from a
  // redirect without a target to an oversized body, is BadAnswer.
  const struct {
    const char* name;
    CannedAnswer canned;
    LookupFailure kind;
  } answers[] = {
      {"404", answer(404, R"({"error": {"code": 404}})"), LookupFailure::NotFound},
      {"410", answer(410, ""), LookupFailure::NotFound},
      {"no volume", ok(test::ANSWER_NO_ITEMS), LookupFailure::NotFound},
      {"two volumes", ok(test::ANSWER_TWO_VOLUMES), LookupFailure::NotFound},
      {"400", answer(400, ""), LookupFailure::Refused},
      {"429", answer(429, test::ANSWER_ONE_VOLUME), LookupFailure::Busy},
      {"503", answer(503, ""), LookupFailure::Busy},
      {"301 without a target", answer(301, ""), LookupFailure::BadAnswer},
      {"not JSON", ok(test::ANSWER_NOT_JSON), LookupFailure::BadAnswer},
      {"wrong type", ok(oneVolume(R"({"title": 42})")), LookupFailure::BadAnswer},
      {"too large", ok(std::string(5000, ' ')), LookupFailure::BadAnswer},
      {"silent", silent(CannedAnswer::Mode::StallAfterRequest), LookupFailure::TimedOut},
  };
  for (const auto& a : answers) {
    // Names the row in each failure message of this pass, since the assertions in the loop are the
    // same for all rows.
    SCOPED_TRACE(a.name);
    HttpsServer server(pki().server, a.canned);
    IsbnLookupOptions options = optionsFor(server);
    options.maxBodyBytes = 4096;
    // Meant for the silent row, which would otherwise wait for the default total limit; the other
    // rows are answered at once.
    options.totalTimeout = 600ms;
    auto result = lookupISBNWithSource("1", logging.isbnLookupLogger, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, a.kind) << result.error().text();
    expectFailureLog("1", result.error().text());
  }

  // These cases stand outside the table because they need a different certificate, or no server at
  // all.
  HttpsServer untrusted(pki().otherCaServer, ok(test::ANSWER_ONE_VOLUME));
  auto result = lookupISBNWithSource("1", logging.isbnLookupLogger, optionsFor(untrusted));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LookupFailure::NotSecure) << result.error().text();

  std::string port = closedPort();
  IsbnLookupOptions options;
  options.caFile = pki().caFile;
  // The port is closed for both, yet plain HTTP must give NotSecure and not NoConnection: the
  // scheme decides the kind, whatever the state of the port.
  for (auto [api, kind] : {std::pair{"https://127.0.0.1:" + port, LookupFailure::NoConnection},
                           std::pair{"http://127.0.0.1:" + port, LookupFailure::NotSecure}}) {
    options.booksApi = api;
    result = lookupISBNWithSource("1", logging.isbnLookupLogger, options);
    ASSERT_FALSE(result.has_value()) << api;
    EXPECT_EQ(result.error().kind, kind) << api << ": " << result.error().text();
  }
}

TEST_F(Lookup, ConcurrentLookupsEachGetTheirBook) {
  HttpsServer server(pki().server, ok(test::ANSWER_ONE_VOLUME));
  IsbnLookupOptions options = optionsFor(server);
  // Sized before the threads start and not resized while they run. Each thread writes only its own
  // element, so no lock is needed; optional gives the elements an empty state until then.
  std::vector<std::optional<Result<Book>>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference, which holds since all threads are joined before those variables go
    // away.
    threads.emplace_back([&, i] { results[i] = lookupISBN(std::to_string(i), logging.isbnLookupLogger, options); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]->has_value()) << results[i]->error().text();
    // The server sends everyone the same volume, so only the Isbn, which is taken from the typed
    // value, can tell the results apart.
    EXPECT_EQ((*results[i])->Isbn, std::to_string(i));
  }
  EXPECT_EQ(server.requestLines().size(), results.size());
}

TEST(LookupOptions, FromTheEnvironment) {
  // The environment is passed in as a function, so the test does not touch the real one. An empty
  // string stands for a variable that is not set.
  IsbnLookupOptions defaults = IsbnLookupOptions::fromEnvironment([](std::string_view) { return std::string(); });
  EXPECT_EQ(defaults.booksApi, DEFAULT_BOOKS_API);
  EXPECT_EQ(defaults.caFile, "");
  EXPECT_EQ(defaults.connectTimeout, 10s);
  EXPECT_EQ(defaults.totalTimeout, 30s);
  EXPECT_EQ(defaults.maxBodyBytes, 8u * 1024 * 1024);
  IsbnLookupOptions set = IsbnLookupOptions::fromEnvironment([](std::string_view name) {
    if (name == "VARBO_BOOKS_API") return std::string("https://127.0.0.1:1/");
    return name == "VARBO_CA_FILE" ? std::string("/ca.pem") : std::string();
  });
  // A trailing slash is kept as given at this stage; the Open Library test below uses such an
  // address and expects no double slash in the request.
  EXPECT_EQ(set.booksApi, "https://127.0.0.1:1/");
  EXPECT_EQ(set.caFile, "/ca.pem");
  // The second source is the public one by default, named by its own variable, and off when only the
  // first is pointed elsewhere (a test's server must not lead to the public service).
  EXPECT_EQ(defaults.openLibraryApi, DEFAULT_OPENLIBRARY_API);
  EXPECT_EQ(set.openLibraryApi, "");
  // With both variables set, the second source keeps its own address, even though the first is
  // pointed elsewhere too.
  IsbnLookupOptions both = IsbnLookupOptions::fromEnvironment([](std::string_view name) {
    if (name == "VARBO_BOOKS_API") return std::string("https://127.0.0.1:1");
    if (name == "VARBO_OPENLIBRARY_API") return std::string("https://127.0.0.1:2");
    return std::string();
  });
  EXPECT_EQ(both.openLibraryApi, "https://127.0.0.1:2");
}

// The escaped value goes between this and the ending below, unlike the first source's target,
// where it comes last.
const std::string OPEN_LIBRARY = "/api/books?bibkeys=ISBN:";
const std::string OPEN_LIBRARY_END = "&format=json&jscmd=data";

// An answer of Open Library's books API in the shape it sends (jscmd=data), among fields not read.
const char* const OPEN_LIBRARY_DUNE = R"({"ISBN:9780441172719": {
  "url": "https://openlibrary.example/books/OL1M/Dune",
  "key": "/books/OL1M",
  "title": "Dune",
  "authors": [{"url": "https://openlibrary.example/authors/OL2A", "name": "Frank Herbert"}],
  "identifiers": {"isbn_13": ["9780441172719"], "openlibrary": ["OL1M"]},
  "publishers": [{"name": "Ace Books"}],
  "publish_date": "August 1990",
  "number_of_pages": 535,
  "cover": {"small": "https://covers.example/b/id/1-S.jpg"}
}})";

TEST_F(Lookup, OpenLibraryAnswersWhenTheFirstSourceFindsNothingOrFails) {
  // The year is taken out of "August 1990", and the Isbn is the typed value without the spaces
  // around it.
  const Book dune = bookOf("Dune", "Frank Herbert", "Ace Books", "1990", "9780441172719");
  HttpsServer server(pki().server);
  // One server plays both sources: this answer is bound to Open Library's path, while setAnswer
  // changes what the first source's path gets.
  server.setAnswerFor("/api/books", ok(OPEN_LIBRARY_DUNE));
  IsbnLookupOptions options = optionsFor(server);
  // The added slash checks that joining it to "/api/books" gives a single slash, as the request
  // line expected below shows.
  options.openLibraryApi = server.baseUrl() + "/";
  // The server's list of requests grows over all passes, so each pass looks at the two lines after
  // those already counted: 0 and 1, then 2 and 3, then 4 and 5.
  size_t requests = 0;
  // A first source without a result, one with an error status and one with unreadable content:
  // each must lead on to the second.
  for (const CannedAnswer& first : {ok(test::ANSWER_NO_ITEMS), answer(503, "busy"), ok(test::ANSWER_NOT_JSON)}) {
    server.setAnswer(first);
    auto result = lookupISBNWithSource(" 9780441172719 ", logging.isbnLookupLogger, options);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->book, dune);
    EXPECT_EQ(result->source, OPEN_LIBRARY_SOURCE);
    auto lines = server.requestLines();
    ASSERT_EQ(lines.size(), requests + 2);
    EXPECT_EQ(lines[requests], "GET " + VOLUMES + "9780441172719 HTTP/1.1");
    EXPECT_EQ(lines[requests + 1], "GET " + OPEN_LIBRARY + "9780441172719" + OPEN_LIBRARY_END + " HTTP/1.1");
    requests += 2;
    // The second source writes its own start and duration lines, which say "at Open Library". The
    // closing line names the source that answered, and these three are the newest entries.
    EXPECT_TRUE(logging.logEntryAt(1021).ends_with("] Looking up 9780441172719 at Open Library\n"));
    EXPECT_NE(logging.logEntryAt(1022).find("] Looking up 9780441172719 at Open Library took "), std::string::npos);
    EXPECT_TRUE(logging.logEntryAt(1023).ends_with("] Looking up 9780441172719 answered by Open Library\n"));
  }

  // The first source unreachable: the second still answers.
  IsbnLookupOptions unreachable = options;
  unreachable.booksApi = "https://127.0.0.1:1";
  auto result = lookupISBNWithSource("9780441172719", logging.isbnLookupLogger, unreachable);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->source, OPEN_LIBRARY_SOURCE);

  // A first source that answers is the only one asked.
  server.setAnswer(ok(test::ANSWER_ONE_VOLUME));
  size_t before = server.requestLines().size();
  result = lookupISBNWithSource("9783100483516", logging.isbnLookupLogger, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->source, GOOGLE_BOOKS_SOURCE);
  EXPECT_EQ(result->book.Title, "Der Zauberberg");
  // Exactly one more request than before, so the second source was not asked, although it is
  // configured and would have answered.
  EXPECT_EQ(server.requestLines().size(), before + 1);
  expectSuccessLog("9783100483516");
}

TEST_F(Lookup, WhenBothSourcesFailTheFirstOnesErrorIsReturned) {
  HttpsServer server(pki().server);
  IsbnLookupOptions options = optionsFor(server);
  options.openLibraryApi = server.baseUrl();
  struct Case {
    CannedAnswer first;
    CannedAnswer second;
    std::string error;
  };
  // The first source's error wins whether the second merely has no record, as with "{}", or fails
  // itself with a 500, which must not show in the returned text.
  const Case cases[] = {
      {ok(test::ANSWER_NO_ITEMS), ok("{}"), NOT_FOUND},
      {answer(429, "slow down"), ok("{}"), "Bad response (429)."},
      {ok(test::ANSWER_TWO_VOLUMES), answer(500, "down"), NOT_FOUND},
  };
  for (const Case& c : cases) {
    server.setAnswer(c.first);
    server.setAnswerFor("/api/books", c.second);
    auto result = lookupISBNWithSource("1", logging.isbnLookupLogger, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    // Both are logged; the second's line is the last.
    EXPECT_NE(logging.logEntryAt(1023).find("] Looking up 1 at Open Library failed after "), std::string::npos)
        << logging.logEntryAt(1023);
  }
  // Two requests for each of the three cases, six in all: the second source was asked every time,
  // even though its outcome is not returned.
  EXPECT_EQ(server.requestLines().size(), 2 * std::size(cases));
}

// A row has three possible outcomes: a book, no record (no book and an empty `error`), or an
// unreadable answer (a non-empty `error`).
struct OpenLibraryCase {
  const char* name;
  std::string body;
  std::optional<Book> book;  // nothing: no record, or an error when `error` is set
  std::string error;         // the start of the JSON reader's error
};

void PrintTo(const OpenLibraryCase& c, std::ostream* os) { *os << c.name; }

// Needs neither server nor log fixture, because the reader is called directly on the text of an
// answer.
class OpenLibraryAnswers : public testing::TestWithParam<OpenLibraryCase> {};

TEST_P(OpenLibraryAnswers, ReadIntoABook) {
  const OpenLibraryCase& c = GetParam();
  auto read = readOpenLibraryAnswer(c.body);
  // Checked before the book, since error rows and no-record rows both lack one; only the error
  // text tells them apart.
  if (!c.error.empty()) {
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Compares two optionals, so a row without a record passes only if the reader succeeded and
  // returned nothing.
  EXPECT_EQ(*read, c.book);
}

// The expected books have an empty Isbn: the reader sees only the answer, and the typed value
// appears in the result of the full lookup. The year is four digits in a row wherever they stand,
// so "Aug 01, 1990" gives 1990, "2004-05-01" gives 2004 and "199" gives none. More than one record
// counts as no record, and a number too large for a double fails the answer even in a field that
// is not part of the book.
INSTANTIATE_TEST_SUITE_P(
    Lookup, OpenLibraryAnswers,
    testing::Values(
        OpenLibraryCase{"FullRecord", OPEN_LIBRARY_DUNE, bookOf("Dune", "Frank Herbert", "Ace Books", "1990", ""), ""},
        OpenLibraryCase{"NamesJoinedInOrder",
                        R"({"ISBN:1": {"title": "T", "authors": [{"name": "Ann"}, {"name": "Bob"}],
                            "publishers": [{"name": "P1"}, {"name": "P2"}], "publish_date": "2004-05-01"}})",
                        bookOf("T", "Ann, Bob", "P1, P2", "2004", ""), ""},
        OpenLibraryCase{"DateWithDayFirst", R"({"ISBN:1": {"publish_date": "Aug 01, 1990"}})",
                        bookOf("", "", "", "1990", ""), ""},
        OpenLibraryCase{"NoFourDigits", R"({"ISBN:1": {"publish_date": "199"}})", bookOf("", "", "", "", ""), ""},
        OpenLibraryCase{"NoRecord", "{}", std::nullopt, ""},
        OpenLibraryCase{"TwoRecords", R"({"ISBN:1": {"title": "A"}, "ISBN:2": {"title": "B"}})", std::nullopt, ""},
        OpenLibraryCase{"TitleIsANumber", R"({"ISBN:1": {"title": 7}})", std::nullopt, "[json.exception.type_error"},
        OpenLibraryCase{"AuthorsIsAText", R"({"ISBN:1": {"authors": "Ann"}})", std::nullopt,
                        "[json.exception.type_error"},
        OpenLibraryCase{"AnswerIsAList", "[]", std::nullopt, "[json.exception.type_error"},
        OpenLibraryCase{"NotJson", "<html>", std::nullopt, "[json.exception.parse_error"},
        OpenLibraryCase{"NumberPastADouble", R"({"ISBN:1": {"number_of_pages": -1e99999}})", std::nullopt,
                        "[json.exception.out_of_range.406"}),
    [](const testing::TestParamInfo<OpenLibraryCase>& info) { return std::string(info.param.name); });

TEST(TrimUnicodeSpace, EndsOnlyAndOnlyWhiteSpace) {
  // The last three rows hold broken UTF-8 that must come back unchanged. A lone \xa0 is not
  // U+00A0, which is encoded as C2 A0, and E3 80 is only the first two of the three bytes of
  // U+3000. A trimmer that compared single bytes would cut into such text. When adding rows, note
  // that a \x escape swallows all hex digits after it, so the next letter must not be one of a to
  // f.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {" a b ", "a b"},
      // Not white space: zero-width no-break space, zero-width space, a lone byte, an overlong space.
      {"\ufeffx\u200b", "\ufeffx\u200b"},
      {"x\xa0", "x\xa0"},
      {"\xc0\xa0x", "\xc0\xa0x"},
      {"\xe3\x80x", "\xe3\x80x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimUnicodeSpace(in), out) << in;
}

}  // namespace
}  // namespace varbo
