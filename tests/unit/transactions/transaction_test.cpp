// The canonical text form: writing, the parser's every outcome, the line-feed refusal.

#include <gtest/gtest.h>

#include "ledger_test_util.h"

namespace varbo::testing {
namespace {

// The 128 digits stand for the 64 bytes of a signature. The parser checks their form and not what
// they sign, so any digits will do wherever only the text matters.
const std::string SIG128(128, 'a');
const std::string KEY64 = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";

// F and V lines are written only when the field or the value is not empty, while T is written even
// for 0 and -1. The body is the same text without its S line.
TEST(CanonicalForm, LinesFollowTheKindOfChange) {
  KeyPair key = keyFromSeed(1);
  Transaction grant = signedAt(key, KEY64, "", "au", 1500);
  std::string sig = grant.signatureHex();
  EXPECT_EQ(grant.canonicalRepresentation(), "D " + KEY64 + "\nV au\nA " + key.hex() + "\nT 1500\nS " + sig + "\n");
  EXPECT_EQ(grant.bodyRepresentation(), "D " + KEY64 + "\nV au\nA " + key.hex() + "\nT 1500\n");
  Transaction revoke = signedAt(key, KEY64, "", "", -1);
  EXPECT_EQ(revoke.bodyRepresentation(), "D " + KEY64 + "\nA " + key.hex() + "\nT -1\n");
  Transaction deletion = signedAt(key, "book", "title", "", 0);
  EXPECT_EQ(deletion.bodyRepresentation(), "D book\nF title\nA " + key.hex() + "\nT 0\n");
  EXPECT_TRUE(verifySignature(grant));
}

struct ParseCase {
  const char* name;
  std::string text;
  std::string error;  // empty: success
  // Compared only when the text parses; the failing rows leave it at 0.
  size_t parsedLength = 0;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ReportsTheFirstProblemOrTheLength) {
  const ParseCase& c = GetParam();
  auto parsed = parseCanonicalRepresentation(c.text);
  // An empty error marks a row that must parse, so no row can expect a failure without a message.
  if (c.error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->parsedLength, c.parsedLength);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"Minimal", "D x\nT 5\nS " + SIG128 + "\n", "", 8 + 131},
        ParseCase{"Empty", "", "No signature in buffer."},
        ParseCase{"NoSignatureLine", "D x\nT 5\n", "No signature in buffer."},
        ParseCase{"UnknownTag", "X y\nS " + SIG128 + "\n", "Unknown field 'X'."},
        ParseCase{"ShortKey", "A " + std::string(62, 'b') + "\nS " + SIG128 + "\n", "Public key is of invalid size."},
        ParseCase{"KeyNotHex", "A " + std::string(63, 'b') + "z\n", "Invalid hexadecimal digit 'z'."},
        ParseCase{"ShortSignature", "D x\nS " + std::string(126, 'a') + "\n", "Signature if of invalid size."},
        ParseCase{"TimeNotNumber", "T 12a\n", "Invalid time '12a'."},
        ParseCase{"TimeOutOfRange", "T 9223372036854775808\n", "Time '9223372036854775808' is out of range."},
        ParseCase{"EmptyLine", "D x\n\nS " + SIG128 + "\n", "Line too short for a tag."},
        ParseCase{"TagOnlyAtEnd", "D x\nS", "Line too short for a tag."},
        // A last line without its line feed counts only the bytes present.
        ParseCase{"NoFinalLineFeed", "D x\nS " + SIG128, "", 4 + 130},
        // A carriage return belongs to the value: in a signature it is not a digit.
        ParseCase{"CarriageReturnInSignature", "D x\r\nS " + SIG128 + "\r\n", "Invalid hexadecimal byte 0x0d."},
        ParseCase{"LineTooLong", "V " + std::string(65534, 'v') + "\nS " + SIG128 + "\n", "No signature in buffer."},
        ParseCase{"LongestLine", "V " + std::string(65533, 'v') + "\nS " + SIG128 + "\n", "", 65536 + 131}),
    [](const auto& info) { return info.param.name; });

TEST(CanonicalForm, ParsedFieldsAndRoundTrip) {
  auto parsed = parseCanonicalRepresentation("D x\nT 5\nS " + std::string(128, 'A') + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->t.subject, "x");
  EXPECT_TRUE(parsed->t.field.empty());
  EXPECT_FALSE(parsed->t.hasActor);
  EXPECT_EQ(parsed->t.time, 5);
  // Digits are read in either case but written in lower case, so an entry with capitals does not
  // come back byte for byte.
  EXPECT_EQ(parsed->t.signatureHex(), std::string(128, 'a'));
  EXPECT_FALSE(verifySignature(parsed->t));

  KeyPair key = keyFromSeed(2);
  Transaction a = signedAt(key, "first", "title", "A\r", -1);
  Transaction b = signedAt(key, "second", "author", "", 7);
  // Two entries back to back, as in a ledger file. The parser stops after the first S line, and
  // parsedLength tells where the next call has to start.
  std::string both = a.canonicalRepresentation() + b.canonicalRepresentation();
  auto first = parseCanonicalRepresentation(both);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->t, a);
  EXPECT_EQ(first->t.value, "A\r");  // the carriage return stays in the value
  EXPECT_EQ(first->parsedLength, a.canonicalRepresentation().size());
  auto second = parseCanonicalRepresentation(std::string_view(both).substr(first->parsedLength));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->t, b);
  EXPECT_EQ(second->t.canonicalRepresentation(), b.canonicalRepresentation());
  EXPECT_TRUE(verifySignature(first->t));

  // A missing T line is accepted, unlike a missing S line, and the time then takes a constant.
  auto missingTime = parseCanonicalRepresentation("D x\nS " + SIG128 + "\n");
  ASSERT_TRUE(missingTime);
  EXPECT_EQ(missingTime->t.time, ZERO_TIME_MILLISECONDS);
}

TEST(CanonicalForm, ParserNeverReadsPastItsView) {
  // The text continues past the view with a line feed; the parser must stop at the view's end.
  std::string backing = "D x\nS " + SIG128 + "\nmore";
  // The view ends right after the last digit: 4 bytes for the D line, 2 for the tag and its space,
  // 128 digits, 134 in all. A parser that also took the line feed behind the view would report
  // 135.
  auto parsed = parseCanonicalRepresentation(std::string_view(backing).substr(0, 4 + 2 + 128));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->parsedLength, 4u + 2 + 128);
}

TEST(MakeTransaction, SignsWithTheSettingsKeysAndRefusesUnreadableTexts) {
  TempDir dir;
  KeyPair own = keyFromSeed(3);
  Computer computer(dir.path(), own, own.publicKey);
  // The clock is read on both sides of the call, so the check holds whichever moment in between is
  // stamped on the transaction.
  int64_t before = currentMilliseconds();
  auto t = makeTransaction(computer.settings, "subject-with-some-length", "title", "Dune");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->actor, own.publicKey);
  EXPECT_GE(t->time, before);
  EXPECT_LE(t->time, currentMilliseconds());
  EXPECT_TRUE(verifySignature(*t));
  // What makeTransaction accepts must come back from its own text unchanged, signature included.
  auto back = parseCanonicalRepresentation(t->canonicalRepresentation());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->t, *t);

  // A line feed ends a line of the canonical form, so one inside a text would split its line in
  // two. Each tuple puts it into another of the three texts, which shows that all three are
  // checked.
  for (auto [subject, field, value] :
       {std::tuple{"a\nb", "title", "x"}, std::tuple{"ab", "ti\ntle", "x"}, std::tuple{"ab", "title", "x\n"}}) {
    auto refused = makeTransaction(computer.settings, subject, field, value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Text cannot contain a line feed.");
  }
  // The same limit as the parser's longest line: the tag, a space and 65533 characters make 65535
  // bytes. One character more would give an entry that could not be read back.
  EXPECT_FALSE(makeTransaction(computer.settings, "ab", "title", std::string(65534, 'v')));
  EXPECT_TRUE(makeTransaction(computer.settings, "ab", "title", std::string(65533, 'v')));
}

}  // namespace
}  // namespace varbo::testing

namespace varbo::testing {
namespace {

// A file read in pieces must give what the whole text gives, wherever the pieces break it: whole
// entries, a last entry cut anywhere (set apart, not an error) and damage with entries after it.
TEST(LedgerTextReader, PiecesGiveWhatTheWholeTextGives) {
  KeyPair key = keyFromSeed(3);
  std::string file;
  for (int i = 0; i < 4; ++i)
    file += signedAt(key, "book-" + std::to_string(i), "title", "Title " + std::to_string(i), 10 + i)
                .canonicalRepresentation();
  // The start of the second entry, so that the damage inserted below follows one whole entry.
  const size_t second = file.find("D book-1");
  std::vector<std::string> texts;
  // Every prefix, from the empty text to the whole file, so cuts fall inside tags, keys and
  // signatures as well as exactly between two entries.
  for (size_t cut = 0; cut <= file.size(); ++cut) texts.push_back(file.substr(0, cut));
  texts.push_back(file.substr(0, second) + "X stray\n" + file.substr(second));  // damage, then entries
  texts.push_back(file.substr(0, second) + "F title\n");                        // unfinished at the end
  texts.push_back(file + "\n" + file);                                          // an empty line between
  for (const std::string& text : texts) {
    auto whole = parseLedgerFile(text);
    // Size 1 breaks the text between every two bytes; size() + 1 hands it over in one piece.
    for (size_t pieceSize : {size_t{1}, size_t{7}, size_t{64}, text.size() + 1}) {
      SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes in pieces of " + std::to_string(pieceSize));
      LedgerTextReader reader(2);
      // Starts as success, so the empty text, for which add is not called, goes straight to
      // finish. The loop stops at the first refusal, and that error becomes the result; otherwise
      // finish can still report one.
      Status added;
      for (size_t at = 0; at < text.size() && added; at += pieceSize)
        added = reader.add(std::string_view(text).substr(at, pieceSize));
      Result<LedgerText> pieces = added ? reader.finish() : std::unexpected(added.error());
      ASSERT_EQ(bool(pieces), bool(whole));
      if (!whole) {
        EXPECT_EQ(pieces.error().text(), whole.error().text());
        continue;
      }
      // A last entry that was cut off raises no error, so this length is what shows that both ways
      // of reading stop at the same byte.
      EXPECT_EQ(pieces->completeLength, whole->completeLength);
      EXPECT_EQ(pieces->entries, whole->entries);
    }
  }
}

// A book's transactions follow one another in a ledger file; the reader keeps one copy of their
// book id between them (a large catalogue would otherwise hold it once per transaction).
TEST(LedgerTextReader, ABooksNeighbouringEntriesShareOneSubject) {
  KeyPair key = keyFromSeed(3);
  const std::string book(101, 'b');
  // The third subject only adds a letter to the other two, so a reader that compared just the
  // beginning would share wrongly.
  std::vector<Transaction> written = {signedAt(key, book, "title", "Dune", 10), signedAt(key, book, "author", "Herbert", 10),
                                      signedAt(key, book + "x", "title", "Emma", 11)};
  std::string file;
  for (const Transaction& t : written) file += t.canonicalRepresentation();
  // In pieces of 1 or 64 bytes the id of 101 characters cannot arrive whole, so sharing must also
  // work for a subject put together from several pieces.
  for (size_t pieceSize : {size_t{1}, size_t{64}, file.size()}) {
    LedgerTextReader reader;
    for (size_t at = 0; at < file.size(); at += pieceSize) ASSERT_TRUE(reader.add(std::string_view(file).substr(at, pieceSize)));
    auto read = reader.finish();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->entries, written);
    // This compares addresses, not contents: equal but separate copies would pass the check above
    // and fail here.
    EXPECT_EQ(&read->entries[0].subject.str(), &read->entries[1].subject.str()) << "pieces of " << pieceSize;
    EXPECT_NE(&read->entries[1].subject.str(), &read->entries[2].subject.str());
    // Copies share too, and a shared text outlives the entry it came from.
    SharedText kept = read->entries[2].subject;
    // Destroys the entries, so the copy must hold its own share of the text and not refer into the
    // vector.
    read->entries.clear();
    EXPECT_EQ(kept, book + "x");
  }
}

}  // namespace
}  // namespace varbo::testing
