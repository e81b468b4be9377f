// Import planning over files written by hand in the layouts people have: other programs' exports
// (real header lines, invented rows), spreadsheets' quirks, and our own export read back.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "import/book_import.h"
#include "import/book_table.h"
#include "util/utf8.h"

namespace varbo {
namespace {

// Reads in binary mode, so byte-order marks, CRLF and code page bytes reach the importer
// untouched. A file that cannot be opened gives an empty text, which fails the expectation here;
// that failure is not fatal, so the caller still gets the empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VARBO_FIXTURES_DIR) + "/import/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The options come by value: the file name is set on this copy and the caller's options stay as
// they were.
Result<ImportPlan> planFixture(const std::string& name, ImportOptions options, const State& state = {}) {
  options.read.fileName = name;
  return planImport(fixture(name), options, state);
}

// The books to be added, in the order of the plan's rows, which lets the tests compare them by
// index.
std::vector<Book> added(const ImportPlan& plan) {
  std::vector<Book> books;
  for (const RowPlan& row : plan.rows) {
    if (row.action == RowAction::Add) books.push_back(row.to);
  }
  return books;
}

// One text per refused row, in the plan's order, with the line number that refusalText puts in
// front.
std::vector<std::string> refusals(const ImportPlan& plan) {
  std::vector<std::string> texts;
  for (const RowPlan& row : plan.rows) {
    if (row.action == RowAction::Refused) texts.push_back(refusalText(row));
  }
  return texts;
}

// Id, Title, Author, Publisher, Year, Isbn, Scannable, Location.
Book book(std::string title, std::string author = "", std::string publisher = "", std::string year = "",
          std::string isbn = "", std::string location = "") {
  return Book{"", title, author, publisher, year, isbn, "", location};
}

// One text for the whole book, so a failed comparison prints all the fields at once. Id and
// Scannable are part of it: book() leaves both empty, so an added row that came with either would
// not match.
std::string describe(const Book& b) {
  return "{" + b.Id + "|" + b.Title + "|" + b.Author + "|" + b.Publisher + "|" + b.Year + "|" + b.Isbn + "|" +
         b.Scannable + "|" + b.Location + "}";
}

// One file to import and what should come of it. Every member has a default, so the designated
// initializers below name only what matters to a case.
struct FixtureCase {
  const char* name = "";
  const char* file = "";
  std::string encoding = {};
  // When unset, the reader is left to find the separator itself; a value forces it, even one that
  // does not suit the file.
  std::optional<char> separator = {};
  // Pairs of a column in the file and the field it feeds; an empty field name leaves the column
  // out, as the Mapped case does with Notes.
  std::vector<std::pair<std::string, std::string>> maps = {};
  // A refusal of the whole file (a prefix of its text); empty when a plan is made.
  std::string error = {};
  // The layout name the plan must report: "table" for a file that is no known program's export.
  std::string layout = {};
  std::vector<Book> adds = {};
  // Columns that must be among the ignored ones; `ignoredExactly` says they are all of them.
  std::vector<std::string> ignored = {};
  bool ignoredExactly = true;
  // The full refusal texts, in row order. Empty means that no row may be refused, since the test
  // compares the whole list.
  std::vector<std::string> refused = {};
};

class Fixtures : public testing::TestWithParam<FixtureCase> {};

// Each case ends in one of two ways: an expected error for the whole file, checked by prefix, or a
// plan whose rows, ignored columns and totals are all compared.
TEST_P(Fixtures, PlanAddsTheRowsAsTheyShouldRead) {
  const FixtureCase& c = GetParam();
  ImportOptions options;
  options.read.encoding = c.encoding;
  options.read.separator = c.separator;
  options.maps = c.maps;
  auto plan = planFixture(c.file, options);
  if (!c.error.empty()) {
    ASSERT_FALSE(plan) << c.name;
    // Only as much of the text as the case gives is compared, so a case may stop before a part it
    // does not care about, such as the advice at the end.
    EXPECT_EQ(plan.error().text().substr(0, c.error.size()), c.error) << plan.error().text();
    // There is no plan to look at after an error.
    return;
  }
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->layout, c.layout);
  std::vector<Book> books = added(*plan);
  // Fatal, because the loop below indexes both lists by the same i.
  ASSERT_EQ(books.size(), c.adds.size());
  for (size_t i = 0; i < books.size(); ++i) EXPECT_EQ(describe(books[i]), describe(c.adds[i])) << i;
  if (c.ignoredExactly) {
    // A comparison of whole vectors, so the order of the columns counts too.
    EXPECT_EQ(plan->ignoredColumns, c.ignored);
  } else {
    for (const std::string& column : c.ignored) {
      EXPECT_NE(std::find(plan->ignoredColumns.begin(), plan->ignoredColumns.end(), column), plan->ignoredColumns.end())
          << column;
    }
  }
  EXPECT_EQ(refusals(*plan), c.refused);
  // The plan's own totals must agree with the rows counted one by one above.
  EXPECT_EQ(plan->adds, c.adds.size());
  EXPECT_EQ(plan->refused, c.refused.size());
}

INSTANTIATE_TEST_SUITE_P(
    Import, Fixtures,
    testing::Values(
        FixtureCase{
            .name = "Goodreads",
            .file = "goodreads_library_export.csv",
            .layout = "Goodreads library export",
            .adds = {book("The Lantern Keeper (Harbour Lights, #1)", "Mira Okafor", "Tidewater Press", "2011",
                          "9780451526342"),
                     book("Salt and Cedar", "Jonas Vell, Ada Brun, Pio Sant", "North Fold", "1987", "0306406152"),
                     book("A Small Atlas of Rain", "Lena Hart", "", "2019")},
            .ignored = {"Book Id", "Author l-f", "My Rating", "Average Rating", "Binding", "Number of Pages",
                        "Date Read", "Date Added", "Bookshelves", "Bookshelves with positions", "Exclusive Shelf",
                        "My Review", "Spoiler", "Private Notes", "Read Count", "Owned Copies"}},
        FixtureCase{.name = "LibraryThing",
                    .file = "librarything_export.tsv",
                    .layout = "LibraryThing export",
                    .adds = {book("The Lantern Keeper, a \"Harbour\" tale", "Okafor, Mira", "Tidewater Press", "2011",
                                  "0451526341"),
                             book("Salt and Cedar", "Vell, Jonas", "North Fold", "1987", "9780306406157")},
                    .ignored = {"Book Id", "Collections", "Secondary Author", "Work id"},
                    .ignoredExactly = false},
        FixtureCase{
            .name = "Calibre",
            .file = "calibre_catalog.csv",
            .layout = "Calibre catalogue",
            .adds = {book("The Lantern Keeper", "Mira Okafor, Jonas Vell", "Tidewater Press", "2011", "9780451526342"),
                     book("A Small Atlas of Rain", "Lena Hart")},
            .ignored = {"author_sort", "comments", "cover", "formats", "id", "identifiers", "languages", "library_name",
                        "rating", "series", "series_index", "size", "tags", "timestamp", "title_sort", "uuid"}},
        FixtureCase{.name = "ByteOrderMarkCrlfAndOtherNames",
                    .file = "spreadsheet_bom_crlf.csv",
                    .layout = "table",
                    .adds = {book("Der Zauberberg", "Thomas Mann", "", "1924", "978-3-10-048145-6", "Study 2"),
                             book("Anna Karenina", "Лев Толстой", "", "1878", "", "Hall")},
                    .ignored = {"Colour"}},
        FixtureCase{
            .name = "Semicolons",
            .file = "semicolon.csv",
            .layout = "table",
            .adds = {book("Der Zauberberg", "Thomas Mann", "S. Fischer, Berlin", "1924"), book("Semi;colon", "Anon")}},
        FixtureCase{.name = "SeparatorForced",
                    .file = "tabs.tsv",
                    .separator = ',',
                    .error = "No column of the header row gives the title (title\tauthor\tlocation)"},
        FixtureCase{.name = "QuotedFieldWithTextAfterItSwallowsNothing",
                    .file = "semicolon.csv",
                    .separator = ',',
                    .error = "Line 3: a quoted field is never closed (a quote inside a field must be doubled)."},
        FixtureCase{.name = "Tabs",
                    .file = "tabs.tsv",
                    .layout = "table",
                    .adds = {book("Der Zauberberg", "Thomas Mann", "", "", "", "Study, top shelf")}},
        FixtureCase{.name = "Windows1252Unnamed",
                    .file = "windows_1252.csv",
                    .error = "Line 2 is not valid UTF-8 text; the file looks like windows-1252: import it with "
                             "--encoding windows-1252."},
        FixtureCase{.name = "Windows1252Named",
                    .file = "windows_1252.csv",
                    .encoding = "windows-1252",
                    .layout = "table",
                    .adds = {book("Les Misérables", "Victor Hugo"), book("The Reader’s Book", "Ann Élise")}},
        FixtureCase{.name = "Latin1Named",
                    .file = "windows_1252.csv",
                    .encoding = "Latin-1",
                    .layout = "table",
                    .adds = {book("Les Misérables", "Victor Hugo"), book("The Reader\u0092s Book", "Ann Élise")}},
        FixtureCase{.name = "UnknownEncoding",
                    .file = "windows_1252.csv",
                    .encoding = "ebcdic",
                    .error = "Unknown encoding 'ebcdic': utf-8, windows-1252 or latin-1."},
        FixtureCase{.name = "BadUtf8", .file = "bad_utf8.csv", .error = "Line 3 is not valid UTF-8 text"},
        FixtureCase{.name = "NoTitleColumn",
                    .file = "their_columns.csv",
                    .error = "No column of the header row gives the title (Book Name, Written By, Notes, Colour): "
                             "name it with --map 'COLUMN=Title'."},
        FixtureCase{.name = "Mapped",
                    .file = "their_columns.csv",
                    .maps = {{"book name", "Title"}, {"Written_By", "author"}, {"Notes", ""}},
                    .layout = "table",
                    .adds = {book("Der Zauberberg", "Thomas Mann")},
                    .ignored = {"Notes", "Colour"}},
        FixtureCase{.name = "MapOfAMissingColumn",
                    .file = "their_columns.csv",
                    .maps = {{"Name", "Title"}},
                    .error = "--map names the column 'Name', which the header row does not have."},
        FixtureCase{.name = "JsonObjectAtTop",
                    .file = "object.json",
                    .error = "The JSON file's top level is an object: it must be an array of objects, one per book."},
        FixtureCase{.name = "JsonArray",
                    .file = "books.json",
                    .layout = "table",
                    .adds = {book("Der Zauberberg", "Thomas Mann", "", "1924"), book("Anna Karenina", "Лев Толстой")},
                    .ignored = {"Pages"}},
        FixtureCase{.name = "RefusedRows",
                    .file = "refusals.csv",
                    .layout = "table",
                    .adds = {book("Good", "A", "", "2001")},
                    .refused = {"Line 3: Title cannot be empty.",
                                "Line 4: Title holds a line break, which a field cannot hold.",
                                "Line 6: 4 fields where the header row has 3."}}),
    [](const testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// UTF-16 little-endian, with its byte-order mark unless it continues a text.
std::string utf16le(std::u16string_view text, bool mark = true) {
  // The mark is the bytes FF FE. Each unit then goes out low byte first: 'T' (0x0054) becomes 54
  // 00. Callers splice in broken units by hand between two calls, the second with mark set to
  // false so that no second mark lands in the middle of the text.
  std::string out = mark ? "\xff\xfe" : "";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// A header row of `count` names (c0, c1, ...), the first one Title.
std::string manyColumns(size_t count, const std::string& separator) {
  // A count of 3 with "," gives "Title,c1,c2"; Title is counted, so 1001 means c1 to c1000 besides
  // it.
  std::string header = "Title";
  for (size_t c = 1; c < count; ++c) header += separator + "c" + std::to_string(c);
  return header;
}

// One book per line, each with a key of its own besides the title.
std::string manyJsonKeys(size_t keys) {
  std::string text = "[\n{\"Title\": \"a\"}";
  for (size_t k = 1; k < keys; ++k) text += ",\n{\"Title\": \"a\", \"k" + std::to_string(k) + "\": \"v\"}";
  return text + "\n]\n";
}

TEST(Import, FileLevelRefusalsNameTheLine) {
  struct Case {
    std::string text;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"Title\nfine\n\"open quote,\nand on\n", "a.csv",
       "Line 3: a quoted field is never closed (a quote inside a field must be doubled)."},
      {"[\n {\"Title\": \"a\"},\n 3\n]", "a.json",
       "Line 3: the array holds a number where a book (an object) should be."},
      {"[\n {\"Title\": \"a\"},\n {\"Title\": }\n]", "a.json", "Line 3: the file is not valid JSON."},
      {"", "a.csv", "The file is empty: a header row is needed."},
      {std::string("Title\nfi\0ne\n", 12), "a.csv", "Line 2 holds a NUL byte: the file is not text."},
      // Numbers past what a double holds are the JSON reader's out-of-range error, not a syntax error.
      {R"([{"Title": "A", "Year": 1e99999}])", "a.json", "Line 1: a number is too large to read."},
      {"[\n {\"Title\": \"A\"},\n {\"Title\": \"B\", \"Year\": [-1e400]}\n]", "a.json",
       "Line 3: a number is too large to read."},
      // UTF-16 that cannot be: half a unit at the end, a surrogate without its pair.
      {utf16le(u"Title\nA\nB") + "x", "a.csv", "Line 3 is not valid UTF-16 text: the file ends in half a character."},
      {utf16le(u"Title\nA") + "\x3d\xd8" + utf16le(u"B\n", false), "a.csv",
       "Line 2 is not valid UTF-16 text: a surrogate without its pair."},
      {utf16le(u"Title\n\nA") + "\x3d\xd8", "a.csv", "Line 3 is not valid UTF-16 text: a surrogate without its pair."},
      {"\xfe\xff" + std::string("\0T\0\n\xde\x00", 6), "a.csv",
       "Line 2 is not valid UTF-16 text: a surrogate without its pair."},
      {manyColumns(1001, ",") + "\nA\n", "a.csv", "The header row has 1001 columns; an import reads at most 1000."},
      {manyJsonKeys(1001), "a.json",
       "Line 1002: the books have more than 1000 different keys; an import reads at most 1000 columns."},
      // What the file's header is, is shown, but not all of it.
      {std::string(300, 'x') + "\nA\n", "a.csv",
       "No column of the header row gives the title (" + std::string(200, 'x') + "…): name it with --map 'COLUMN=Title'."},
      {"Name," + std::string(193, 'x') + "\u00e9y\nA\n", "a.csv",
       "No column of the header row gives the title (Name, " + std::string(193, 'x') +
           "…): name it with --map 'COLUMN=Title'."},
  };
  for (const Case& c : cases) {
    ImportOptions options;
    options.read.fileName = c.name;
    auto plan = planImport(c.text, options, {});
    ASSERT_FALSE(plan) << c.text;
    // The whole text is compared here, not a prefix as for the fixtures.
    EXPECT_EQ(plan.error().text(), c.error);
  }
}

// A value of the wrong kind costs only its own row: the plan is still made, and the refusal names
// the line where that book starts.
TEST(Import, JsonValueThatIsNoTextIsRefusedWithItsLine) {
  ImportOptions options;
  auto plan = planImport("[\n{\"Title\": \"a\"},\n{\"Title\": {\"x\": 1}}\n]", options, {});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(refusals(*plan), std::vector<std::string>{"Line 3: Title is an object, not a text."});
}

// Rows read one at a time against the whole header: what each row gives, and where it starts.
TEST(Import, RowsOfWideAndOddFilesReadAsBefore) {
  // One input and the rows it must give, written as short texts so that line, action and content
  // are compared together.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;  // "line action title|author" of every row of the plan
    std::vector<std::string> ignored = {};
    std::string encoding = {};
  };
  // Built at the limit: 1000 keys are accepted, where 1001 are refused above.
  std::string wideJson = manyJsonKeys(1000);
  std::string accents;
  // Each é is one byte in windows-1252 but two in UTF-8, so 30000 of them grow to 60000 bytes.
  // With three more for the euro sign (byte 0x80) the title has 60003 bytes, still under the field
  // limit of 65533.
  for (int i = 0; i < 30000; ++i) accents += "\u00e9";
  const Case cases[] = {
      // Separators past the header's columns are nothing; a value there refuses the row.
      {"EmptyFieldsPastTheHeader", "Title,Author\nA," + std::string(100000, ',') + "\nB,b,,x\nC,c,,\n",
       {"2 add A|", "3 refused 4 fields where the header row has 2.", "4 add C|c"}},
      {"ShortRowsAndBlankLines", "Title,Author,Year\n\nA\n,,\nB,b\n", {"3 add A|", "5 add B|b"}},
      // Lines of JSON rows: brackets, braces and quotes inside texts, rows over several lines.
      {"JsonLinesPastTrickyTexts",
       "[{\"Title\": \"a]},{\\\"x\", \"Author\": [\"b\", \"c\"]},\n\n {\n\"Title\": \"\", \"Year\": \"1\"},\n"
       "{\"Title\": \"d\", \"Author\": [1]}, {\"Title\": \"e\", \"Author\": null, \"N\": {\"Title\": 2}}]",
       {"1 add a]},{\"x|b, c", "3 refused Title cannot be empty.", "5 refused Author is an array, not a text.",
        "5 refused N is an object, not a text."},
       {"N"}},
      // A key met twice in one book: the last value counts.
      {"JsonKeyTwice", R"([{"Title": "a", "Title": "b", "Year": 1924.5, "Pages": 7}])", {"1 add b|"}, {"Pages"}},
      // Every book names a key of its own: a header of 1000 columns, every row as narrow as it is.
      {"JsonWideHeader", wideJson, {}},
      {"Utf16WithSurrogatePair", utf16le(u"Title,Author\r\n\U0001F600,b\r\n"), {"2 add \U0001F600|b"}},
      // A code page is converted a piece at a time: a field longer than one piece comes out whole.
      {"Windows1252PastOnePiece", "Title\n" + std::string(30000, '\xe9') + "\x80\n", {"2 add " + accents + "\u20ac|"},
       {}, "windows-1252"},
  };
  for (const Case& c : cases) {
    ImportOptions options;
    options.read.encoding = c.encoding;
    auto plan = planImport(c.text, options, {});
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
    std::vector<std::string> rows;
    for (const RowPlan& row : plan->rows) {
      // A refused row is shown by its reason, any other by the title and author it would store.
      rows.push_back(std::to_string(row.line) + " " + rowActionName(row.action) + " " +
                     (row.action == RowAction::Refused ? row.detail : row.to.Title + "|" + row.to.Author));
    }
    if (std::string_view(c.name) == "JsonWideHeader") {
      EXPECT_EQ(plan->ignoredColumns.size(), 999u);
      EXPECT_EQ(plan->ignoredColumns.front(), "k1");
      ASSERT_EQ(plan->rows.size(), 1000u);
      EXPECT_EQ(plan->rows.back().line, 1001u);
      EXPECT_EQ(plan->duplicates, 999u);
      // The case's own rows and ignored lists are empty, so the general comparison below would
      // fail for it.
      continue;
    }
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(plan->ignoredColumns, c.ignored) << c.name;
  }
}

// A file over the limit is refused before it is read: this one is sparse, holding no data.
TEST(Import, FileOverTheLimitIsRefusedUnread) {
  // mkstemp writes the real name over the X's, so this has to be a writable array; the same array
  // is then the path to read and to remove.
  char pattern[] = "/tmp/varbo-import-XXXXXX";
  int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  // Growing the file sets its size without writing data: one byte past the limit, 1073741824 + 1 =
  // 1073741825, the number in the message.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_IMPORT_BYTES) + 1), 0);
  ::close(fd);
  auto bytes = readImportFile(pattern);
  ::unlink(pattern);
  // Checked only after the file is removed, so a failure here leaves nothing behind in /tmp.
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(),
            "The file is 1073741825 bytes long; an import reads at most 1 GiB (1073741824 bytes): split it into "
            "smaller files.");
  // A file that cannot be opened is an error that names the path, not an empty import.
  auto missing = readImportFile("/nonexistent/books.csv");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/nonexistent/books.csv"), std::string::npos);
}

// The CSV reader's own failure (its field buffer cannot grow) ends the read with the line, rather
// than leaving a field cut short.
TEST(Import, CsvReaderFailureIsRefusedWithTheLine) {
  setCsvReallocForTests([](void* p, size_t size) -> void* { return size > (1 << 20) ? nullptr : std::realloc(p, size); });
  ImportOptions options;
  auto plan = planImport("Title,Author\nA,a\n" + std::string(2 << 20, 'b') + ",c\nD,d\n", options, {});
  // Taken out before the assertion, which returns from the test when it fails and would leave the
  // hook in place for the tests that follow.
  setCsvReallocForTests(nullptr);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "Line 3 cannot be read: memory exhausted while increasing buffer size.");
}

TEST(Import, OverLongFieldIsRefusedWithItsLine) {
  ImportOptions options;
  std::string text = "Title,Author\nShort,A\nLong," + std::string(65534, 'a') + "\n";
  auto plan = planImport(text, options, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(refusals(*plan),
            std::vector<std::string>{"Line 3: Author is 65534 bytes long; a field holds at most 65533."});
  // One byte less fits.
  plan = planImport("Title,Author\nLong," + std::string(65533, 'a') + "\n", options, {});
  ASSERT_TRUE(plan);
  // At exactly 65533 bytes the field is accepted, which pins the limit from both sides.
  EXPECT_EQ(plan->refused, 0u);
}

// The catalogue holds one book under another ISBN form of Goodreads' first row, one under the
// second row's title and author in other letter case and spacing.
State catalogueWithDuplicates() {
  State state;
  // 0-451-52634-1 and the file's 9780451526342 share the nine digits 045152634; only the prefix
  // and the check digit differ. Title and author are different here, so this book can match by
  // ISBN alone.
  state.Books["id-isbn"] = Book{"id-isbn", "Lantern", "M. Okafor", "", "", "0-451-52634-1", "", "Hall"};
  // Stored without an ISBN, so the second row, which has one, can match only by title and author.
  state.Books["id-title"] = Book{"id-title", "salt AND  cedar", "Jonas Vell, Ada Brun,  pio sant", "", "", "", "", ""};
  return state;
}

// The same file and catalogue in each mode. Two of the three rows match a stored book and the mode
// decides what becomes of them; the third matches nothing and is added every time.
TEST(Import, DuplicatesInEachMode) {
  State state = catalogueWithDuplicates();
  struct Case {
    DuplicateMode mode;
    size_t adds, edits, duplicates;
    std::vector<std::string> actions;
  };
  // The totals follow from the actions: Skip turns both matches into duplicates, Add lets them in
  // as new books, Update makes them edits.
  const Case cases[] = {
      {DuplicateMode::Skip, 1, 0, 2, {"skip", "skip", "add"}},
      {DuplicateMode::Add, 3, 0, 0, {"add", "add", "add"}},
      {DuplicateMode::Update, 1, 2, 0, {"edit", "edit", "add"}},
  };
  for (const Case& c : cases) {
    ImportOptions options;
    options.duplicates = c.mode;
    auto plan = planFixture("goodreads_library_export.csv", options, state);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->adds, c.adds);
    EXPECT_EQ(plan->edits, c.edits);
    EXPECT_EQ(plan->duplicates, c.duplicates);
    std::vector<std::string> actions;
    for (const RowPlan& row : plan->rows) actions.push_back(rowActionName(row.action));
    EXPECT_EQ(actions, c.actions);
    if (c.mode == DuplicateMode::Skip) {
      // The detail tells which rule matched and names the stored book by its id.
      EXPECT_EQ(plan->rows[0].detail, "same ISBN as id-isbn");
      EXPECT_EQ(plan->rows[1].detail, "same title and author as id-title");
    }
    if (c.mode == DuplicateMode::Update) {
      // The row's values replace the stored ones; what the row leaves empty stays.
      const RowPlan& row = plan->rows[0];
      // An edit keeps the stored book's id. Location stays "Hall" since the file gives none, and
      // `fields` lists just the five that change.
      EXPECT_EQ(row.from.Id, "id-isbn");
      EXPECT_EQ(describe(row.to), describe(Book{"id-isbn", "The Lantern Keeper (Harbour Lights, #1)", "Mira Okafor",
                                                "Tidewater Press", "2011", "9780451526342", "", "Hall"}));
      EXPECT_EQ(row.fields, (std::vector<std::string>{"title", "author", "publisher", "year", "isbn"}));
    }
  }
}

// Rows are also compared with earlier rows of the same file, and the detail then names a line, not
// an id.
TEST(Import, RowRepeatedInTheFileIsADuplicateOfTheEarlierRow) {
  ImportOptions options;
  auto plan =
      planImport("Title,Author,ISBN\nOne,A,\nONE , a,\nTwo,B,978-0-306-40615-7\nThree,C,0306406152\n", options, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->rows.size(), 4u);
  // "ONE " and " a" equal "One" and "A" once case and outer spaces are set aside.
  EXPECT_EQ(plan->rows[1].action, RowAction::Duplicate);
  EXPECT_EQ(plan->rows[1].detail, "same title and author as line 2");
  // 978-0-306-40615-7 and 0306406152 are two forms of one ISBN (shared digits 030640615), so Three
  // counts as a duplicate of Two although the titles differ. That leaves One and Two as the two
  // adds.
  EXPECT_EQ(plan->rows[3].detail, "same ISBN as line 4");
  EXPECT_EQ(plan->adds, 2u);
}

// Values a spreadsheet or another program would mangle, as our export writes them.
std::vector<Book> trickyBooks() {
  // Each value tries a different spot: doubled quotes, commas, a tab, a lone carriage return,
  // outer spaces, a text that looks like a formula and one that looks like a JSON array. The last
  // two books leave fields empty, so the round trip covers those as well.
  return {Book{std::string(64, 'a') + "-1", "Quotes \"and\", commas", "Tab\there", "Ünter den Linden", "1924",
               "=\"0451526341\"", "yes", " spaced "},
          Book{std::string(64, 'a') + "-2", "Carriage\rreturn; semi", "", "", "", "", "", ""},
          Book{std::string(64, 'a') + "-3", "Лев Толстой 日本語 😀", "", "P, Q & R", "c1999", "[1]", "", "x\"y"}};
}

// Export and import must be exact inverses. Once the ids are found in the catalogue, nothing may
// change; without them the books come in as new ones with the same values.
TEST(Import, ExportReadBackChangesNothing) {
  std::vector<Book> books = trickyBooks();
  State state;
  for (const Book& b : books) state.Books[b.Id] = b;
  // CSV and JSON quote and escape differently, so each goes through both checks.
  for (bool json : {false, true}) {
    std::string text = json ? booksToJson(books) : booksToCsv(books);
    ImportOptions options;
    options.read.fileName = json ? "export.json" : "export.csv";
    // Into the same catalogue: every row unchanged.
    auto plan = planImport(text, options, state);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->layout, "V.A.R.B.O. export");
    EXPECT_EQ(plan->unchanged, books.size()) << json;
    EXPECT_EQ(plan->changing(), 0u);
    // Into an empty one: the same books, byte for byte, under new ids.
    plan = planImport(text, options, {});
    ASSERT_TRUE(plan);
    std::vector<Book> adds = added(*plan);
    ASSERT_EQ(adds.size(), books.size());
    for (size_t i = 0; i < books.size(); ++i) {
      Book expected = books[i];
      // An added row carries no id at this stage, so the exported one is dropped from the
      // expectation.
      expected.Id.clear();
      EXPECT_EQ(describe(adds[i]), describe(expected)) << json;
    }
  }
}

// Rows of our own export find their book by id, so they are edits even with the duplicate mode
// left at its default.
TEST(Import, OurExportEditsTheBooksItNames) {
  std::vector<Book> books = trickyBooks();
  State state;
  for (const Book& b : books) state.Books[b.Id] = b;
  // An emptied field is a real change here and clears the stored value, unlike Update mode on
  // another program's file, where an empty value leaves the stored one alone.
  books[0].Location.clear();
  books[1].Year = "2001";
  ImportOptions options;
  auto plan = planImport(booksToCsv(books), options, state);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->edits, 2u);
  EXPECT_EQ(plan->rows[0].fields, std::vector<std::string>{"location"});
  EXPECT_EQ(plan->rows[1].fields, std::vector<std::string>{"year"});
  EXPECT_EQ(plan->rows[2].action, RowAction::Unchanged);
}

// Follows an Update plan through signing: the rows must come in file order and the batches must be
// cut at the given size.
TEST(Import, BatchesSignEveryChangingRowInOrder) {
  ImportOptions options;
  State state = catalogueWithDuplicates();
  options.duplicates = DuplicateMode::Update;
  auto plan = planFixture("goodreads_library_export.csv", options, state);
  ASSERT_TRUE(plan);
  std::vector<std::string> seen;
  std::vector<size_t> progress;
  auto status = makeImportBatches(
      *plan,
      [&](const std::optional<Book>& from, std::optional<Book>& to) -> Result<std::vector<Transaction>> {
        // `from` is set for an edit and empty for an add. One blank transaction is returned for
        // each row, since only their number matters to this test.
        seen.push_back((from ? "edit " + from->Id : "add") + " " + to->Title);
        return std::vector<Transaction>(1);
      },
      2,
      [&](std::vector<Transaction> batch, size_t done) {
        // With three changing rows and a batch size of 2, the first call gets two transactions and
        // the last gets the one left over. `done` is a running total, hence 2 and then 3.
        EXPECT_EQ(batch.size(), done == 2 ? 2u : 1u);
        progress.push_back(done);
      });
  ASSERT_TRUE(status);
  EXPECT_EQ(seen, (std::vector<std::string>{"edit id-isbn The Lantern Keeper (Harbour Lights, #1)",
                                            "edit id-title Salt and Cedar", "add A Small Atlas of Rain"}));
  EXPECT_EQ(progress, (std::vector<size_t>{2, 3}));
}

TEST(Import, ColumnMapsAndOptionNames) {
  EXPECT_EQ(*parseColumnMap("Book Name=Title"), (std::pair<std::string, std::string>{"Book Name", "Title"}));
  // The split is at the last equals sign, so a column name may hold one itself: "a=b=Year" maps
  // the column "a=b".
  EXPECT_EQ(*parseColumnMap("a=b=Year"), (std::pair<std::string, std::string>{"a=b", "Year"}));
  EXPECT_EQ(*parseColumnMap("Notes="), (std::pair<std::string, std::string>{"Notes", ""}));
  EXPECT_EQ(parseColumnMap("Title").error().text(),
            "--map takes 'THEIR COLUMN=Field', such as --map 'Book Name=Title'.");
  EXPECT_EQ(parseColumnMap("X=Colour").error().text(),
            "Unknown field 'Colour' in --map: Title, Author, Publisher, Year, Isbn, Scannable, Location or Id.");
  EXPECT_EQ(*separatorFromName("tab"), '\t');
  EXPECT_EQ(*separatorFromName(";"), ';');
  // Words other than the known names are refused; a separator can also be given as the character
  // itself, as ";" is above.
  EXPECT_FALSE(separatorFromName("pipe"));
  EXPECT_EQ(duplicateModeFromName("nope").error().text(), "Unknown --duplicates mode 'nope': skip, add or update.");
}

// The offset is that of the first byte of the bad sequence, not of the byte where decoding gave
// up; npos means the whole text is valid.
TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    size_t invalidAt;
  };
  const size_t ok = std::string_view::npos;
  // The bad ones in turn: a byte that UTF-8 never uses, an overlong form of "/", the surrogate
  // U+D800, U+110000 just past the last code point, a three-byte character cut after two bytes (it
  // starts at 2), and a stray continuation byte behind a complete é.
  const Case cases[] = {
      {"", ok},
      {"plain", ok},
      {"Ü日😀", ok},
      {"a\xff", 1},
      {"\xc0\xaf", 0},
      {"\xed\xa0\x80", 0},
      {"\xf4\x90\x80\x80", 0},
      {"ab\xe6\x97", 2},
      {"\xc3\xa9\x80", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(invalidUtf8Offset(c.text), c.invalidAt) << c.text;
}

}  // namespace
}  // namespace varbo
