#include "import/table_reader.h"

#include <csv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace varbo {
namespace {

size_t lineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n'));
}

std::string fromCodepage(std::string_view bytes, const char* codepage) {
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), codepage);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The charset ICU's detector finds most likely for text that is not UTF-8, or "".
std::string guessEncoding(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = ucsdet_open(&status);
  if (U_FAILURE(status)) return {};
  std::string name;
  ucsdet_setText(detector, bytes.data(), static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX)), &status);
  const UCharsetMatch* match = ucsdet_detect(detector, &status);
  if (U_SUCCESS(status) && match) {
    const char* found = ucsdet_getName(match, &status);
    if (U_SUCCESS(status) && found) name = found;
  }
  ucsdet_close(detector);
  return name;
}

// Brings the file's bytes to UTF-8 without a byte-order mark.
Result<std::string> decodeText(std::string bytes, const std::string& encoding) {
  std::string name = encoding;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    // Spreadsheets save "Unicode text" as UTF-16 with a mark, whatever else was asked for.
    bool little = bytes[0] == '\xFF';
    return fromCodepage(std::string_view(bytes).substr(2), little ? "UTF-16LE" : "UTF-16BE");
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (name == "windows-1252" || name == "cp1252") return fromCodepage(bytes, "windows-1252");
  if (name == "latin-1" || name == "latin1" || name == "iso-8859-1") return fromCodepage(bytes, "ISO-8859-1");
  if (!name.empty() && name != "utf-8" && name != "utf8") {
    return fail("Unknown encoding '" + encoding + "': utf-8, windows-1252 or latin-1.");
  }
  size_t bad = invalidUtf8Offset(bytes);
  if (bad != std::string::npos) {
    std::string line = "Line " + std::to_string(lineAt(bytes, bad)) + " is not valid UTF-8 text";
    if (!name.empty()) return fail(line + ".");
    std::string guess = guessEncoding(bytes);
    if (guess == "windows-1252" || guess == "ISO-8859-1") {
      std::string option = guess == "windows-1252" ? "windows-1252" : "latin-1";
      return fail(line + "; the file looks like " + guess + ": import it with --encoding " + option + ".");
    }
    return fail(line +
                ": save the file as UTF-8, or name its encoding with --encoding windows-1252 or "
                "--encoding latin-1.");
  }
  return bytes;
}

bool blankLine(std::string_view line) { return line.find_first_not_of("\r\n") == std::string_view::npos; }

char detectSeparator(std::string_view text, const ReadOptions& options) {
  if (options.separator) return *options.separator;
  if (options.fileName.ends_with(".tsv") || options.fileName.ends_with(".TSV")) return '\t';
  // The header row: the first line with something on it, its quoted names skipped.
  size_t start = 0;
  std::string_view header;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    header = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!blankLine(header)) break;
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  size_t comma = 0, semicolon = 0, tab = 0;
  bool quoted = false;
  for (char c : header) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    comma += c == ',';
    semicolon += c == ';';
    tab += c == '\t';
  }
  if (tab > comma && tab >= semicolon) return '\t';
  if (semicolon > comma) return ';';
  return ',';
}

struct CsvState {
  Table* table = nullptr;
  std::vector<std::optional<std::string>> cells;
  size_t line = 0;         // the line being fed
  size_t recordStart = 0;  // the line the record in progress starts on; 0 between records
  bool headerDone = false;
};

void onField(void* data, size_t length, void* state) {
  auto* s = static_cast<CsvState*>(state);
  if (s->recordStart == 0) s->recordStart = s->line;  // a record after a lone carriage return
  s->cells.emplace_back(data ? std::string(static_cast<const char*>(data), length) : std::string());
}

void onRecord(int, void* state) {
  auto* s = static_cast<CsvState*>(state);
  if (!s->headerDone) {
    for (auto& cell : s->cells) s->table->header.push_back(cell.value_or(""));
    s->headerDone = true;
  } else {
    s->table->rows.push_back(TableRow{s->recordStart, std::move(s->cells), {}});
  }
  s->cells.clear();
  s->recordStart = 0;
}

// Spaces are data: a field keeps them as written.
int noSpace(unsigned char) { return 0; }

Result<Table> readCsv(std::string_view text, char separator) {
  Table table;
  table.separator = separator;
  CsvState state;
  state.table = &table;
  csv_parser parser;
  // Quotes inside an unquoted field are kept as written, the way spreadsheets read them.
  csv_init(&parser, 0);
  csv_set_delim(&parser, static_cast<unsigned char>(separator));
  csv_set_space_func(&parser, noSpace);
  // Lines are fed one at a time so that every row knows the line it starts on. A file from an old
  // system may end its lines in carriage returns alone.
  char lineEnd = text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos ? '\r' : '\n';
  size_t start = 0;
  while (start < text.size()) {
    ++state.line;
    size_t end = text.find(lineEnd, start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    if (state.recordStart == 0) {
      if (blankLine(line)) continue;
      state.recordStart = state.line;
    }
    csv_parse(&parser, line.data(), line.size(), onField, onRecord, &state);
  }
  // A quoted field still open at the end is an error, or one stray quote would swallow the rest of
  // the file into one cell. A last line without its line break gets one, so that a field whose
  // closing quote is the file's last byte counts as closed.
  if (!text.empty() && text.back() != lineEnd) csv_parse(&parser, &lineEnd, 1, onField, onRecord, &state);
  bool open = parser.quoted != 0;
  size_t openLine = state.recordStart;
  csv_fini(&parser, onField, onRecord, &state);
  if (open) {
    csv_free(&parser);
    return fail("Line " + std::to_string(openLine) +
                ": a quoted field is never closed (a quote inside a field must be doubled).");
  }
  csv_free(&parser);
  if (!state.headerDone) return fail("The file is empty: a header row is needed.");
  return table;
}

// Where each element of a top-level JSON array starts, by a scan that knows only strings and
// nesting (the parser proper has checked the text already).
std::vector<size_t> arrayElementOffsets(std::string_view text) {
  std::vector<size_t> offsets;
  int depth = 0;
  bool inString = false;
  bool expectElement = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (expectElement && depth == 1 && c != ']') offsets.push_back(i);
    expectElement = false;
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      ++depth;
      if (depth == 1) expectElement = true;
    } else if (c == ']' || c == '}')
      --depth;
    else if (c == ',' && depth == 1)
      expectElement = true;
  }
  return offsets;
}

const char* jsonKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "true or false";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

// A cell's text: texts as they are, numbers as written, null as nothing; a list of texts (several
// authors) joined with commas.
std::optional<std::string> jsonCell(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  if (value.is_null()) return std::string();
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value) {
      if (!item.is_string()) return std::nullopt;
      if (!joined.empty()) joined += ", ";
      joined += item.get<std::string>();
    }
    return joined;
  }
  return std::nullopt;
}

Result<Table> readJson(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail("Line " + std::to_string(lineAt(text, e.byte == 0 ? 0 : e.byte - 1)) + ": the file is not valid JSON.");
  }
  if (!doc.is_array()) {
    return fail(std::string("The JSON file's top level is ") + jsonKind(doc) +
                ": it must be an array of objects, one per book.");
  }
  Table table;
  table.json = true;
  std::vector<size_t> offsets = arrayElementOffsets(text);
  std::map<std::string, size_t, std::less<>> columns;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& item = doc[i];
    size_t line = lineAt(text, i < offsets.size() ? offsets[i] : 0);
    if (!item.is_object()) {
      return fail("Line " + std::to_string(line) + ": the array holds " + jsonKind(item) +
                  " where a book (an object) should be.");
    }
    TableRow row{line, {}, {}};
    for (const auto& [key, value] : item.items()) {
      auto [at, added] = columns.try_emplace(key, table.header.size());
      if (added) table.header.push_back(key);
      if (row.cells.size() <= at->second) row.cells.resize(at->second + 1);
      row.cells[at->second] = jsonCell(value);
      if (!row.cells[at->second] && row.problem.empty()) {
        row.problem = key + " is " + jsonKind(value) + ", not a text.";
      }
    }
    table.rows.push_back(std::move(row));
  }
  for (TableRow& row : table.rows) row.cells.resize(table.header.size());
  return table;
}

}  // namespace

Result<Table> readTable(std::string bytes, const ReadOptions& options) {
  auto text = decodeText(std::move(bytes), options.encoding);
  if (!text) return std::unexpected(text.error());
  size_t nul = text->find('\0');
  if (nul != std::string::npos) {
    return fail("Line " + std::to_string(lineAt(*text, nul)) + " holds a NUL byte: the file is not text.");
  }
  size_t first = text->find_first_not_of(" \t\r\n");
  bool json = (first != std::string::npos && ((*text)[first] == '[' || (*text)[first] == '{')) ||
              options.fileName.ends_with(".json") || options.fileName.ends_with(".JSON");
  if (json) return readJson(*text);
  return readCsv(*text, detectSeparator(*text, options));
}

Result<char> separatorFromName(std::string_view name) {
  if (name == "comma" || name == ",") return ',';
  if (name == "semicolon" || name == ";") return ';';
  if (name == "tab" || name == "\t" || name == "\\t") return '\t';
  return fail("Unknown separator '" + std::string(name) + "': comma, semicolon or tab.");
}

}  // namespace varbo
