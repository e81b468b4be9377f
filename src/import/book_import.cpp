/*
 * Plans the import of a table of books row by row and later turns that plan into transactions; the
 * catalogue passed in is only read. planImport gives readTable two callbacks. The header callback
 * builds a Mapping through makeMapping and assigns a slot to each wanted column, so it has to run
 * before the first row. The row callback uses both to clean the cells into a Book, compares it
 * with the stored books and the rows already planned as adds, and records an action.
 * makeImportBatches then passes the adds and edits through the caller's diff function.
 */
#include "import/book_import.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>

#include "import/book_table.h"

namespace varbo {
namespace {

// The fields in export column order: 0 is the id, 1 to 7 the book's seven fields.
constexpr size_t FIELD_COUNT = 8;
const std::array<std::string Book::*, FIELD_COUNT> FIELDS = {&Book::Id,        &Book::Title,   &Book::Author,
                                                             &Book::Publisher, &Book::Year,    &Book::Isbn,
                                                             &Book::Scannable, &Book::Location};
// The values index FIELDS, FIELD_NAMES, BOOK_COLUMNS and the arrays in Mapping, so all of them
// must keep one order. Loops that start at TITLE leave out the id.
enum Field : size_t { ID, TITLE, AUTHOR, PUBLISHER, YEAR, ISBN, SCANNABLE, LOCATION };
// Spelled the way normalizeName returns them, because fieldFromName compares the two directly.
const char* const FIELD_NAMES[] = {"id", "title", "author", "publisher", "year", "isbn", "scannable", "location"};

// A value longer than this cannot be signed into the ledger: its line ("V ", text, line feed)
// would not fit the canonical form's line limit.
constexpr size_t MAX_FIELD_BYTES = MAX_LINE_LENGTH - 3;

// How a cell becomes a field's value.
enum class Clean {
  Verbatim,     // our own export: exactly as written, so that a round trip changes nothing
  Trim,         // surrounding spaces dropped
  Date,         // the year: the first four digits of the first run of four or more
  Isbn,         // a spreadsheet formula's quoting (="0451526341") or brackets ([0451526341]) dropped
  IsbnList,     // the first of a list of ISBNs
  Ampersands,   // "A & B" written as "A, B"
  Publication,  // "Publisher (2008), Edition: 2" down to the publisher
};

// The column is an index into the header row, not into the cells a row happens to have.
struct Source {
  size_t column;
  Clean clean;
};

struct Mapping {
  std::string layout;
  // Per field, the columns that may give it, best first: the first non-empty value wins.
  std::array<std::vector<Source>, FIELD_COUNT> fields;
  // Appended to the author after a comma (a second column of further authors).
  std::vector<Source> moreAuthors;
};

// Header names compared without regard to case, spaces, underscores and hyphens.
std::string normalizeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // "Author l-f" becomes "authorlf" and "Year Published" becomes "yearpublished"; names in the
    // tables below must be spelled like that to match.
    if (c == ' ' || c == '_' || c == '-' || c == '\t' || c == '\r' || c == '\n') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Serves both the general list and a preset's columns, so that makeMapping can walk either with
// one loop.
struct Synonym {
  const char* name;  // normalized
  Field field;
  Clean clean;
};

// Header names other programs and spreadsheets use, best first within each field.
const Synonym SYNONYMS[] = {
    {"id", ID, Clean::Trim},
    {"title", TITLE, Clean::Trim},
    {"booktitle", TITLE, Clean::Trim},
    {"author", AUTHOR, Clean::Trim},
    {"authors", AUTHOR, Clean::Trim},
    {"primaryauthor", AUTHOR, Clean::Trim},
    {"writer", AUTHOR, Clean::Trim},
    {"creator", AUTHOR, Clean::Trim},
    {"publisher", PUBLISHER, Clean::Trim},
    {"publishers", PUBLISHER, Clean::Trim},
    {"publishedby", PUBLISHER, Clean::Trim},
    {"year", YEAR, Clean::Trim},
    {"yearpublished", YEAR, Clean::Trim},
    {"publicationyear", YEAR, Clean::Trim},
    {"datepublished", YEAR, Clean::Date},
    {"publicationdate", YEAR, Clean::Date},
    {"pubdate", YEAR, Clean::Date},
    {"published", YEAR, Clean::Date},
    {"originalpublicationyear", YEAR, Clean::Trim},
    {"date", YEAR, Clean::Date},
    {"isbn13", ISBN, Clean::Isbn},
    {"isbn", ISBN, Clean::Isbn},
    {"isbn10", ISBN, Clean::Isbn},
    {"ean", ISBN, Clean::Isbn},
    {"scannable", SCANNABLE, Clean::Trim},
    {"location", LOCATION, Clean::Trim},
    {"shelf", LOCATION, Clean::Trim},
    {"bookshelf", LOCATION, Clean::Trim},
    {"place", LOCATION, Clean::Trim},
};

// Recognised when all its marks are in the header, in whatever order and with other columns
// between them.
struct Preset {
  const char* layout;
  // Normalized header names that together tell the layout.
  std::vector<const char*> marks;
  // The columns taken, best first per field; every other column is ignored.
  std::vector<Synonym> columns;
  std::vector<const char*> moreAuthors;
};

const Preset PRESETS[] = {
    {"Goodreads library export",
     {"bookid", "authorlf", "exclusiveshelf"},
     {{"title", TITLE, Clean::Trim},
      {"author", AUTHOR, Clean::Trim},
      {"publisher", PUBLISHER, Clean::Trim},
      {"yearpublished", YEAR, Clean::Trim},
      {"originalpublicationyear", YEAR, Clean::Trim},
      {"isbn13", ISBN, Clean::Isbn},
      {"isbn", ISBN, Clean::Isbn}},
     {"additionalauthors"}},
    {"LibraryThing export",
     {"primaryauthor", "publication", "sortcharacter"},
     {{"title", TITLE, Clean::Trim},
      {"primaryauthor", AUTHOR, Clean::Trim},
      {"publication", PUBLISHER, Clean::Publication},
      {"date", YEAR, Clean::Date},
      {"isbn", ISBN, Clean::Isbn},
      {"isbns", ISBN, Clean::IsbnList}},
     {}},
    {"Calibre catalogue",
     {"authors", "authorsort", "titlesort"},
     {{"title", TITLE, Clean::Trim},
      {"authors", AUTHOR, Clean::Ampersands},
      {"publisher", PUBLISHER, Clean::Trim},
      {"pubdate", YEAR, Clean::Date},
      {"isbn", ISBN, Clean::Isbn}},
     {}},
};

// Text of white space alone gives an empty string, which the callers treat as no value.
std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Goes run by run: in "12 May 1998" the run "12" is too short and is passed over, then "1998" is
// returned. "2008-09-16" gives "2008"; text without four digits in a row gives an empty string.
std::string yearOfDate(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end - i >= 4) {
      std::string year(text.substr(i, 4));
      // Calibre writes an unknown date as the year 101.
      return year == "0101" ? std::string() : year;
    }
    i = end;
  }
  return {};
}

// An empty result means the cell has no value, and planImport then goes on to the field's next
// source.
std::string cleanValue(const std::string& cell, Clean clean) {
  switch (clean) {
    case Clean::Verbatim:
      return cell;
    case Clean::Trim:
      return trim(cell);
    case Clean::Date:
      return yearOfDate(cell);
    case Clean::Isbn:
    case Clean::IsbnList: {
      std::string value = trim(cell);
      // The quoted form ="0451526341" has 13 characters; dropping two in front and one behind
      // leaves the ten of the number. The size test excludes a lone =" whose one quote would count
      // as both the opening and the closing one.
      if (value.starts_with("=\"") && value.ends_with("\"") && value.size() >= 3) {
        value = value.substr(2, value.size() - 3);
      }
      if (value.starts_with("[") && value.ends_with("]")) value = value.substr(1, value.size() - 2);
      // Without a separator find_first_of gives npos, and substr then keeps the whole value.
      if (clean == Clean::IsbnList) value = value.substr(0, value.find_first_of(", ;"));
      return trim(value);
    }
    case Clean::Ampersands: {
      std::string value = trim(cell);
      // The search resumes at + 2, just behind the comma and blank put in, so "A & B & C" becomes
      // "A, B, C".
      for (size_t at = value.find(" & "); at != std::string::npos; at = value.find(" & ", at + 2)) {
        value.replace(at, 3, ", ");
      }
      return value;
    }
    case Clean::Publication: {
      // The publisher comes first; then the year in brackets or after a comma, and the edition.
      std::string value = trim(cell);
      // Without a bracket end is npos: the loop below then looks at every comma, and substr keeps
      // the whole value if none of them cuts it.
      size_t end = value.find(" (");
      // A comma cuts only when a digit follows it: "Publisher, 1999" becomes "Publisher", while
      // "Press, North (2008)" keeps its comma and ends at the bracket. Lowering end also stops the
      // loop.
      for (size_t comma = value.find(", "); comma < end; comma = value.find(", ", comma + 1)) {
        if (comma + 2 < value.size() && std::isdigit(static_cast<unsigned char>(value[comma + 2]))) end = comma;
      }
      value = value.substr(0, end);
      while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return cell;
}

// Digits and X only, an ISBN-10 as its ISBN-13, so that either form of one ISBN matches.
std::string isbnKey(std::string_view isbn) {
  std::string key;
  for (char c : isbn) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      key += c;
    else if (c == 'x' || c == 'X')
      key += 'X';
  }
  // The old check character is dropped and a new one computed: 0451526341 gives 978045152634,
  // whose digits weighted 1, 3, 1, 3 and so on add up to 108, so the check digit is 2 and the key
  // 9780451526342.
  if (key.size() == 10) {
    std::string thirteen = "978" + key.substr(0, 9);
    int sum = 0;
    for (size_t i = 0; i < 12; ++i) sum += (thirteen[i] - '0') * (i % 2 ? 3 : 1);
    // The outer % 10 turns the 10 that a sum divisible by ten would give into 0.
    thirteen += static_cast<char>('0' + (10 - sum % 10) % 10);
    return thirteen;
  }
  // Other lengths stay as they are, so an incomplete ISBN still matches the same incomplete ISBN.
  // Text without digits or X gives an empty key, which DuplicateIndex leaves out.
  return key;
}

// Case folded and runs of white space made one blank, so that "The  Hobbit" and "the hobbit" match.
std::string foldText(std::string_view text) {
  std::string folded;
  // ASCII text is lower-cased byte by byte; a single byte of 0x80 or more sends the whole text
  // through ICU, which also folds letters beyond ASCII.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    folded.reserve(text.size());
    for (char c : text) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else {
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(folded);
  }
  std::string out;
  bool space = true;  // drops leading blanks
  for (char c : folded) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    // The blank is written only once another visible character arrives, so trailing white space
    // leaves nothing behind.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string titleAuthorKey(const Book& book) {
  std::string key = foldText(book.Title);
  // No title, no key: otherwise all untitled books of one author would count as the same book.
  if (key.empty()) return {};
  // The separator keeps "ab" by "c" apart from "a" by "bc".
  return key + '\x1f' + foldText(book.Author);
}

// Names are compared exactly, case included. Columns may be missing or in another order, but "Id"
// must be there, and a single foreign name sends the table on to the presets and synonyms.
bool isOurExport(const std::vector<std::string>& header) {
  bool id = false;
  for (const std::string& name : header) {
    if (std::find_if(std::begin(BOOK_COLUMNS), std::end(BOOK_COLUMNS), [&](const char* c) { return name == c; }) ==
        std::end(BOOK_COLUMNS)) {
      return false;
    }
    id = id || name == "Id";
  }
  return id;
}

// Knows the fields' own names only, not the synonyms: "title" is found, "Book Title" is not.
Result<Field> fieldFromName(std::string_view name) {
  std::string normal = normalizeName(name);
  for (size_t f = 0; f < FIELD_COUNT; ++f) {
    if (normal == FIELD_NAMES[f]) return static_cast<Field>(f);
  }
  return fail("Unknown field '" + std::string(name) +
              "' in --map: Title, Author, Publisher, Year, Isbn, Scannable, Location or Id.");
}

Result<Mapping> makeMapping(const std::vector<std::string>& header,
                            const std::vector<std::pair<std::string, std::string>>& maps) {
  std::vector<std::string> normal;
  for (const std::string& name : header) normal.push_back(normalizeName(name));
  auto has = [&](const char* name) { return std::find(normal.begin(), normal.end(), name) != normal.end(); };
  // Gives every column of that name from left to right, as a header may repeat one.
  auto columnsNamed = [&](std::string_view name) {
    std::vector<size_t> found;
    for (size_t c = 0; c < normal.size(); ++c) {
      if (normal[c] == name) found.push_back(c);
    }
    return found;
  };

  Mapping mapping;
  if (isOurExport(header)) {
    mapping.layout = "V.A.R.B.O. export";
    for (size_t c = 0; c < header.size(); ++c) {
      for (size_t f = 0; f < FIELD_COUNT; ++f) {
        if (header[c] == BOOK_COLUMNS[f]) mapping.fields[f].push_back({c, Clean::Verbatim});
      }
    }
  } else {
    const Preset* preset = nullptr;
    // There is no break, so if the marks of several presets are present, the last of them is used.
    for (const Preset& p : PRESETS) {
      if (std::all_of(p.marks.begin(), p.marks.end(), has)) preset = &p;
    }
    mapping.layout = preset ? preset->layout : "table";
    // List order becomes source order: in a header with both "isbn13" and "isbn", the cell of the
    // former is tried first. Columns that share a name follow in header order.
    for (const Synonym& s : preset ? std::span<const Synonym>(preset->columns) : std::span<const Synonym>(SYNONYMS)) {
      for (size_t c : columnsNamed(s.name)) mapping.fields[s.field].push_back({c, s.clean});
    }
    if (preset) {
      for (const char* name : preset->moreAuthors) {
        for (size_t c : columnsNamed(name)) mapping.moreAuthors.push_back({c, Clean::Trim});
      }
    }
  }

  // --map: the named column gives its field alone, and gives nothing else.
  std::array<std::vector<Source>, FIELD_COUNT> mapped;
  // Mapped sources are gathered apart and put in after the loop, so that several --map options for
  // one field add up in the order given and together replace what the layout had chosen.
  std::array<bool, FIELD_COUNT> remapped{};
  for (const auto& [their, field] : maps) {
    std::vector<size_t> columns = columnsNamed(normalizeName(their));
    if (columns.empty()) return fail("--map names the column '" + their + "', which the header row does not have.");
    // The column is first taken away from the fields the layout gave it to; with an empty target
    // nothing is added back, and the column ends up ignored.
    for (auto& sources : mapping.fields) {
      std::erase_if(sources, [&](const Source& s) { return s.column == columns[0]; });
    }
    std::erase_if(mapping.moreAuthors, [&](const Source& s) { return s.column == columns[0]; });
    if (trim(field).empty()) continue;
    auto target = fieldFromName(field);
    if (!target) return std::unexpected(target.error());
    // Date suits a column of plain years as well: "2008" and "2008-09-16" both give "2008".
    Clean clean = *target == YEAR ? Clean::Date : *target == ISBN ? Clean::Isbn : Clean::Trim;
    mapped[*target].push_back({columns[0], clean});
    remapped[*target] = true;
  }
  for (size_t f = 0; f < FIELD_COUNT; ++f) {
    // A field without a --map keeps the layout's sources, less the columns taken away above.
    if (remapped[f]) mapping.fields[f] = mapped[f];
  }
  if (mapping.fields[TITLE].empty()) {
    // The header as read, cut short: a header row can be the whole file.
    constexpr size_t SHOWN = 200;
    std::string names;
    for (const std::string& name : header) {
      // Each name is cut before it is appended, so one huge name cannot swell the message; the one
      // character beyond SHOWN lets the size test below notice the excess.
      names += (names.empty() ? "" : ", ") + name.substr(0, SHOWN + 1);
      if (names.size() > SHOWN) break;
    }
    return fail("No column of the header row gives the title (" + quoteCut(names, SHOWN) +
                "): name it with --map 'COLUMN=Title'.");
  }
  return mapping;
}

struct DuplicateTarget {
  // The stored book's id; empty for a book this import adds.
  std::string id;
  // Has a meaning only when id is empty; stored books carry 0.
  size_t line = 0;
};

// Holds the stored books and, as planning goes on, the rows to be added, so that a table listing
// one book twice can be caught as well.
class DuplicateIndex {
 public:
  explicit DuplicateIndex(const State& state) {
    for (const auto& [id, book] : state.Books) remember(book, {id, 0});
  }
  // The first book with the same ISBN, or else the same title and author.
  std::optional<std::pair<DuplicateTarget, const char*>> find(const Book& book) const {
    // An ISBN the index does not know is no proof of a new book: the search goes on by title and
    // author, so another edition under the same title and author is a match too.
    std::string isbn = isbnKey(book.Isbn);
    if (!isbn.empty()) {
      if (auto it = byIsbn_.find(isbn); it != byIsbn_.end()) return std::pair{it->second, "same ISBN"};
    }
    // An empty key finds nothing, since remember does not store one.
    if (auto it = byTitle_.find(titleAuthorKey(book)); it != byTitle_.end()) {
      return std::pair{it->second, "same title and author"};
    }
    return std::nullopt;
  }
  // try_emplace leaves an existing entry alone, so the first book under a key stays the match.
  // Stored books go in first and therefore win over rows of the table.
  void remember(const Book& book, const DuplicateTarget& target) {
    std::string isbn = isbnKey(book.Isbn);
    if (!isbn.empty()) byIsbn_.try_emplace(isbn, target);
    std::string title = titleAuthorKey(book);
    if (!title.empty()) byTitle_.try_emplace(title, target);
  }

 private:
  std::unordered_map<std::string, DuplicateTarget> byIsbn_;
  std::unordered_map<std::string, DuplicateTarget> byTitle_;
};

std::string displayName(Field f) {
  std::string name = FIELD_NAMES[f];
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// The refusal of a value no transaction can carry, or "".
std::string fieldProblem(const Book& book) {
  // The id is skipped because a row uses it only to look up a stored book.
  for (size_t f = TITLE; f < FIELD_COUNT; ++f) {
    const std::string& value = book.*FIELDS[f];
    if (value.find('\n') != std::string::npos) {
      return displayName(static_cast<Field>(f)) + " holds a line break, which a field cannot hold.";
    }
    if (value.size() > MAX_FIELD_BYTES) {
      return displayName(static_cast<Field>(f)) + " is " + std::to_string(value.size()) +
             " bytes long; a field holds at most " + std::to_string(MAX_FIELD_BYTES) + ".";
    }
  }
  return {};
}

// An empty result is what makes planEdit call a row unchanged.
std::vector<std::string> changedFields(const Book& from, const Book& to) {
  std::vector<std::string> fields;
  for (size_t f = TITLE; f < FIELD_COUNT; ++f) {
    if (from.*FIELDS[f] != to.*FIELDS[f]) fields.push_back(FIELD_NAMES[f]);
  }
  return fields;
}

// An edit of `from` with the row's values; only the fields in `carried` are set.
void planEdit(RowPlan& row, const Book& from, const Book& values, const std::array<bool, FIELD_COUNT>& carried) {
  row.from = from;
  // Starting from a copy keeps the stored id and every field the row does not carry.
  row.to = from;
  for (size_t f = TITLE; f < FIELD_COUNT; ++f) {
    if (carried[f]) row.to.*FIELDS[f] = values.*FIELDS[f];
  }
  row.fields = changedFields(from, row.to);
  row.action = row.fields.empty() ? RowAction::Unchanged : RowAction::Edit;
}

}  // namespace

Result<DuplicateMode> duplicateModeFromName(std::string_view name) {
  if (name == "skip") return DuplicateMode::Skip;
  if (name == "add") return DuplicateMode::Add;
  if (name == "update") return DuplicateMode::Update;
  return fail("Unknown --duplicates mode '" + std::string(name) + "': skip, add or update.");
}

Result<std::pair<std::string, std::string>> parseColumnMap(std::string_view text) {
  // Splitting at the last equals sign lets the column name hold one itself: "A=B=Title" maps the
  // column "A=B" to the title.
  size_t equals = text.rfind('=');
  if (equals == std::string_view::npos || trim(text.substr(0, equals)).empty()) {
    return fail("--map takes 'THEIR COLUMN=Field', such as --map 'Book Name=Title'.");
  }
  std::string field = trim(text.substr(equals + 1));
  // An empty field is accepted and means that the column is ignored; a misspelt one fails here,
  // before the header is known.
  if (!field.empty()) {
    if (auto known = fieldFromName(field); !known) return std::unexpected(known.error());
  }
  return std::pair{trim(text.substr(0, equals)), field};
}

const char* rowActionName(RowAction action) {
  switch (action) {
    case RowAction::Add:
      return "add";
    case RowAction::Edit:
      return "edit";
    case RowAction::Unchanged:
      return "unchanged";
    case RowAction::Duplicate:
      return "skip";
    case RowAction::Refused:
      return "refused";
  }
  return "";
}

std::string refusalText(const RowPlan& row) { return "Line " + std::to_string(row.line) + ": " + row.detail; }

Result<ImportPlan> planImport(std::string bytes, const ImportOptions& options, const State& state) {
  ImportPlan plan;
  Mapping mapping;
  // Per header column, its place among the columns a field takes, or NONE: a row's cells are
  // looked at once each, so that a wide header costs nothing for narrow rows.
  constexpr size_t NONE = SIZE_MAX;
  std::vector<size_t> slotOf;
  size_t slots = 0;
  DuplicateIndex duplicates(state);

  auto onHeader = [&](const TableShape& shape) -> Status {
    auto made = makeMapping(shape.header, options.maps);
    if (!made) return std::unexpected(made.error());
    mapping = std::move(*made);
    plan.layout = mapping.layout;
    plan.json = shape.json;
    plan.separator = shape.separator;
    slotOf.assign(shape.header.size(), NONE);
    // Slots are numbered in the order columns are first taken, and a column that feeds two fields
    // gets one slot. If of five columns only 3 and then 1 are taken, slotOf is {NONE, 1, NONE, 0,
    // NONE} and slots ends at 2.
    auto take = [&](const Source& s) {
      if (slotOf[s.column] == NONE) slotOf[s.column] = slots++;
    };
    for (const auto& sources : mapping.fields) std::for_each(sources.begin(), sources.end(), take);
    std::for_each(mapping.moreAuthors.begin(), mapping.moreAuthors.end(), take);
    std::set<std::string> listed;
    for (size_t c = 0; c < shape.header.size(); ++c) {
      if (slotOf[c] == NONE && listed.insert(shape.header[c]).second) plan.ignoredColumns.push_back(shape.header[c]);
    }
    return {};
  };

  // By slot, the text of the current row's cell, or null where the row has none. The pointers
  // reach into that row and are set anew for each one.
  std::vector<const std::string*> cellOf;
  auto onRow = [&](TableRow& cells) {
    RowPlan row;
    row.line = cells.line;
    // Moves row into the plan, so the caller must return right after it.
    auto refuse = [&](std::string reason) {
      row.action = RowAction::Refused;
      row.detail = std::move(reason);
      ++plan.refused;
      plan.rows.push_back(std::move(row));
    };
    bool blank = std::all_of(cells.cells.begin(), cells.cells.end(),
                             [](const TableCell& cell) { return trim(cell.text).empty(); });
    // A blank row leaves no trace in the plan, but one the reader found a problem in is still
    // refused below.
    if (blank && cells.problem.empty()) return;  // a row of separators only
    if (!cells.problem.empty()) return refuse(cells.problem);
    cellOf.assign(slots, nullptr);
    for (const TableCell& cell : cells.cells) {
      if (slotOf[cell.column] != NONE) cellOf[slotOf[cell.column]] = &cell.text;
    }
    Book values;
    std::array<bool, FIELD_COUNT> carried{};
    for (size_t f = 0; f < FIELD_COUNT; ++f) {
      for (const Source& s : mapping.fields[f]) {
        const std::string* cell = cellOf[slotOf[s.column]];
        // The row may be too short to have this cell. The field then does not count as carried,
        // and an edit by id leaves the stored value alone.
        if (!cell) continue;
        // Set even if the cell proves empty: in a row that names a stored book by id, an empty
        // cell clears the field.
        carried[f] = true;
        std::string value = cleanValue(*cell, s.clean);
        if (!value.empty()) {
          values.*FIELDS[f] = std::move(value);
          break;
        }
      }
    }
    // "A" followed by "B, C" gives "A, B, C"; without a first author the further ones stand alone.
    for (const Source& s : mapping.moreAuthors) {
      const std::string* cell = cellOf[slotOf[s.column]];
      if (!cell) continue;
      std::string more = cleanValue(*cell, s.clean);
      if (!more.empty()) values.Author += (values.Author.empty() ? "" : ", ") + more;
    }
    // Comes after cleaning and joining, because the joined authors can exceed the limit where
    // neither part does.
    if (std::string problem = fieldProblem(values); !problem.empty()) return refuse(problem);

    // A row naming a book of this catalogue by its id edits that book (our own export read back).
    auto stored = values.Id.empty() ? state.Books.end() : state.Books.find(values.Id);
    // The id goes before the duplicate check, so the duplicates mode has no effect on a row that
    // names a stored book.
    if (stored != state.Books.end()) {
      planEdit(row, stored->second, values, carried);
      // Tests the edited book, not the row: a row without a title cell keeps the stored title and
      // passes.
      if (row.to.Title.empty()) return refuse("Title cannot be empty.");
    } else {
      if (values.Title.empty()) return refuse("Title cannot be empty.");
      // An id this catalogue does not have is dropped, and the row is treated as a new book.
      values.Id.clear();
      auto match = options.duplicates == DuplicateMode::Add ? std::nullopt : duplicates.find(values);
      if (!match) {
        row.action = RowAction::Add;
        row.to = values;
        duplicates.remember(values, {{}, row.line});
      } else if (options.duplicates == DuplicateMode::Update && !match->first.id.empty()) {
        // Only the values the row has replace the stored ones: an empty cell is not a wish to clear.
        std::array<bool, FIELD_COUNT> present{};
        for (size_t f = TITLE; f < FIELD_COUNT; ++f) present[f] = !(values.*FIELDS[f]).empty();
        planEdit(row, state.Books.at(match->first.id), values, present);
        row.detail = match->second;
      } else {
        // Reached in Skip mode, and in Update mode when the match is an earlier row of this table,
        // which has no stored book to edit.
        row.action = RowAction::Duplicate;
        row.to = values;
        if (!match->first.id.empty()) {
          row.from = state.Books.at(match->first.id);
          row.detail = std::string(match->second) + " as " + match->first.id;
        } else {
          row.detail = std::string(match->second) + " as line " + std::to_string(match->first.line);
        }
      }
    }
    switch (row.action) {
      case RowAction::Add:
        ++plan.adds;
        break;
      case RowAction::Edit:
        ++plan.edits;
        break;
      case RowAction::Unchanged:
        ++plan.unchanged;
        break;
      case RowAction::Duplicate:
        ++plan.duplicates;
        break;
      // refuse has already counted and stored these rows, and its callers returned before this
      // point.
      case RowAction::Refused:
        break;
    }
    plan.rows.push_back(std::move(row));
  };

  if (auto read = readTable(std::move(bytes), options.read, onHeader, onRow); !read) {
    return std::unexpected(read.error());
  }
  return plan;
}

Status makeImportBatches(const ImportPlan& plan, const DiffFn& diff, size_t rowsPerBatch,
                         const std::function<void(std::vector<Transaction>, size_t done)>& deliver) {
  std::vector<Transaction> batch;
  size_t done = 0;
  // Counts rows, not transactions: one row may yield several, and they stay together in one batch.
  size_t inBatch = 0;
  for (const RowPlan& row : plan.rows) {
    if (row.action != RowAction::Add && row.action != RowAction::Edit) continue;
    std::optional<Book> from;
    if (row.action == RowAction::Edit) from = row.from;
    // A copy, because diff takes it by non-const reference while the plan is const.
    std::optional<Book> to = row.to;
    auto made = diff(from, to);
    // The batch being filled is dropped here; only the batches completed before this row have been
    // delivered.
    if (!made) return fail("Line " + std::to_string(row.line) + ": " + made.error().text());
    for (Transaction& t : *made) batch.push_back(std::move(t));
    ++done;
    if (++inBatch >= rowsPerBatch) {
      deliver(std::move(batch), done);
      // A moved-from vector has unspecified contents, so it is reset before the next rows go in.
      batch = {};
      inBatch = 0;
    }
  }
  // Delivers the incomplete last batch: five changing rows at two per batch arrive with done at 2,
  // 4 and 5.
  if (inBatch > 0) deliver(std::move(batch), done);
  return {};
}

}  // namespace varbo
