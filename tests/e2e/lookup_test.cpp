// `varbo lookup ISBN` through the real binary, against an HTTPS server of the test's own on loopback.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "support/google_books_answers.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace varbo::test {
namespace {

// Runs the real `varbo lookup` against a local HTTPS server with canned answers, then compares
// exit status, both output streams and the request lines the server received. The fixture makes a
// certificate authority and a scratch directory; each test has an authority issue the server's
// certificate, and lookup() passes the server's address and the fixture's CA file to the child
// through environment variables. The tests cover the printed fields, control characters, failures,
// the fallback to a second source and a certificate from an unknown authority.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

CannedAnswer answer(int status, std::string body) {
  CannedAnswer canned;
  canned.status = status;
  canned.body = std::move(body);
  return canned;
}

class LookupCommand : public testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the pattern has to be a writable array and
  // not a string literal. The certificate is written here because each lookup names this file in
  // VARBO_CA_FILE.
  LookupCommand() : ca("Varbo Test CA") {
    char pattern[] = "/tmp/varbo-lookup-XXXXXX";
    dir = ::mkdtemp(pattern);
    caFile = dir + "/ca.pem";
    ca.writeCertificate(caFile);
  }
  ~LookupCommand() override { std::filesystem::remove_all(dir); }

  // With `bothSources`, the server stands in for the second source too.
  Outcome lookup(const HttpsServer& server, std::vector<std::string> args, bool bothSources = false) {
    // Goes in front of the test's own arguments, so {"978"} becomes VARBO_BINARY, "lookup", "978".
    args.insert(args.begin(), {VARBO_BINARY, "lookup"});
    // The HTTP client honours proxy variables; the server is on loopback.
    std::map<std::string, std::string> env = {{"VARBO_DIR", dir},
                                              {"VARBO_MDNS", "off"},
                                              {"VARBO_BOOKS_API", server.baseUrl()},
                                              {"VARBO_CA_FILE", caFile},
                                              {"no_proxy", "127.0.0.1"}};
    if (bothSources) env["VARBO_OPENLIBRARY_API"] = server.baseUrl();
    Outcome r;
    r.status = runToEnd(args, env, &r.out, &r.err);
    return r;
  }

  TestCertificateAuthority ca;
  std::string dir;
  std::string caFile;
};

TEST_F(LookupCommand, PrintsTheBookAsBookShowDoes) {
  HttpsServer server(ca.issueServer({"localhost"}, {"127.0.0.1"}), answer(200, ANSWER_ONE_VOLUME));
  // The outer blanks are dropped and the inner one is kept: the output shows "12 34+5". In the
  // query the blank becomes + and the real plus sign %2B, so the two stay distinct.
  Outcome r = lookup(server, {" 12 34+5 "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Title: Der Zauberberg\nAuthor: Thomas Mann\nPublisher: S. Fischer\nYear: 2004\nISBN: 12 34+5\n"
            "Scannable: \nLocation: \nSource: Google Books\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET /books/v1/volumes?q=isbn:12+34%2B5 HTTP/1.1"});
}

// The database's text reaches a terminal: control characters are taken out, so an escape sequence
// shows as plain text instead of recolouring, retitling or clearing the user's terminal.
TEST_F(LookupCommand, ControlCharactersOfTheAnswerAreNotPrinted) {
  HttpsServer server(ca.issueServer({"localhost"}, {"127.0.0.1"}),
                     answer(200, R"({"items": [{"volumeInfo": {
                       "title": "Der \u001b]0;owned\u0007Zauberberg\u001b[2J",
                       "authors": ["Thomas\u009b Mann", "\u0000Heinrich\u007f Mann"],
                       "publisher": "S. Fischer\r\nBerlin\tFrankfurt",
                       "publishedDate": "2004"}}]})"));
  Outcome r = lookup(server, {"9783100483516"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Title: Der ]0;ownedZauberberg[2J\nAuthor: Thomas Mann, Heinrich Mann\n"
            "Publisher: S. Fischer  Berlin Frankfurt\nYear: 2004\nISBN: 9783100483516\nScannable: \nLocation: \n"
            "Source: Google Books\n");
}

TEST_F(LookupCommand, FailuresGoToStandardErrorWithStatusOne) {
  struct Case {
    CannedAnswer answer;
    std::string err;
  };
  // The 429 answer carries a usable book, so this case shows that the status decides before the
  // body does. Two volumes for one ISBN count as not found, as none do.
  const Case cases[] = {
      {answer(429, ANSWER_ONE_VOLUME), "Bad response (429).\n"},
      {answer(200, ANSWER_NO_ITEMS), "ISBN not found in database.\n"},
      {answer(200, ANSWER_TWO_VOLUMES), "ISBN not found in database.\n"},
  };
  HttpsServer server(ca.issueServer({"localhost"}, {"127.0.0.1"}));
  for (const Case& c : cases) {
    server.setAnswer(c.answer);
    Outcome r = lookup(server, {"9783100483516"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // One request per case: a failed lookup is not repeated, even after a 429. Counted before the
  // usage check below, which runs the command again.
  EXPECT_EQ(server.requestLines().size(), std::size(cases));

  Outcome usage = lookup(server, {});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "Usage: varbo lookup ISBN\n");
}

TEST_F(LookupCommand, OpenLibraryAnswersWhenTheDatabaseFindsNothing) {
  // Both sources share this server and are told apart by path: /api/books gets its own answer,
  // other paths this empty one. The order of the request lines checked below proves that the
  // second source is asked only after the first.
  HttpsServer server(ca.issueServer({"localhost"}, {"127.0.0.1"}), answer(200, ANSWER_NO_ITEMS));
  server.setAnswerFor("/api/books", answer(200, R"({"ISBN:9780441172719": {"title": "Dune",
      "authors": [{"name": "Frank Herbert"}], "publishers": [{"name": "Ace"}], "publish_date": "1990"}})"));
  Outcome r = lookup(server, {"9780441172719"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Title: Dune\nAuthor: Frank Herbert\nPublisher: Ace\nYear: 1990\nISBN: 9780441172719\n"
            "Scannable: \nLocation: \nSource: Open Library\n");
  EXPECT_EQ(server.requestLines(),
            (std::vector<std::string>{"GET /books/v1/volumes?q=isbn:9780441172719 HTTP/1.1",
                                      "GET /api/books?bibkeys=ISBN:9780441172719&format=json&jscmd=data HTTP/1.1"}));

  // Both fail: the database's error, status 1.
  server.setAnswerFor("/api/books", answer(200, "{}"));
  // Replaces only the general answer; /api/books keeps the empty object set above. The expected
  // 503 message shows that the first source's error is the one reported.
  server.setAnswer(answer(503, "busy"));
  r = lookup(server, {"9780441172719"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Bad response (503).\n");
  EXPECT_EQ(r.out, "");
}

// The child trusts the fixture's authority while the server's certificate comes from another one.
// The connection must fail before any HTTP is sent, so the server may not have recorded a request
// line.
TEST_F(LookupCommand, RefusesAServerOfAnotherAuthority) {
  TestCertificateAuthority other("Some Other CA");
  HttpsServer server(other.issueServer({"localhost"}, {"127.0.0.1"}), answer(200, ANSWER_ONE_VOLUME));
  Outcome r = lookup(server, {"9783100483516"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server.requestLines().empty());
}

}  // namespace
}  // namespace varbo::test
