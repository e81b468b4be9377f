#include "import/table_reader.h"

#include <csv.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/atomic_file.h"
#include "util/utf8.h"

namespace varbo {
namespace {

std::atomic<void* (*)(void*, size_t)> csvRealloc{nullptr};

size_t lineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n'));
}

// `size`: "4294968902 bytes", or "more than 1 GiB" where the end was not read.
std::string tooLarge(const std::string& size) {
  return "The file is " + size + " long; an import reads at most 1 GiB (" + std::to_string(MAX_IMPORT_BYTES) +
         " bytes): split it into smaller files.";
}

const std::string MAX_COLUMNS_TEXT = std::to_string(MAX_IMPORT_COLUMNS);

// A single-byte code page to UTF-8, a piece at a time: ICU's whole-string forms count in 32 bits.
Result<std::string> fromCodepage(std::string_view bytes, const char* codepage) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(codepage, &status), ucnv_close);
  if (U_FAILURE(status)) return fail(std::string("The text converter for ") + codepage + " is missing.");
  std::string out;
  out.reserve(bytes.size());
  std::array<UChar, 16384> units;
  std::array<char, 3 * 16384> utf8;
  const char* source = bytes.data();
  const char* sourceEnd = bytes.data() + bytes.size();
  do {
    status = U_ZERO_ERROR;
    UChar* target = units.data();
    ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, sourceEnd, nullptr, true, &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
      return fail("The text cannot be read as " + std::string(codepage) + ".");
    }
    UErrorCode toUtf8 = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &length, units.data(),
                static_cast<int32_t>(target - units.data()), &toUtf8);
    if (U_FAILURE(toUtf8)) return fail("The text cannot be read as " + std::string(codepage) + ".");
    out.append(utf8.data(), static_cast<size_t>(length));
  } while (status == U_BUFFER_OVERFLOW_ERROR);
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 after its byte-order mark. What cannot be UTF-16 is refused with its line rather than read
// as replacement characters: half a unit at the end, a surrogate without its pair.
Result<std::string> fromUtf16(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  size_t line = 1;
  auto unitAt = [&](size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little ? a | (b << 8) : (a << 8) | b);
  };
  auto bad = [&](const char* why) {
    return fail("Line " + std::to_string(line) + " is not valid UTF-16 text: " + why + ".");
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (i + 1 == bytes.size()) return bad("the file ends in half a character");
    char32_t c = unitAt(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return bad("a surrogate without its pair");
    if (c >= 0xD800 && c <= 0xDBFF) {
      char32_t low = i + 3 < bytes.size() ? unitAt(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return bad("a surrogate without its pair");
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c == '\n') ++line;
    appendUtf8(out, c);
  }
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
    return fromUtf16(std::string_view(bytes).substr(2), bytes[0] == '\xFF');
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
  const std::function<Status(const TableShape&)>* onHeader = nullptr;
  const std::function<void(TableRow&)>* onRow = nullptr;
  TableShape shape;
  TableRow row;
  size_t fields = 0;       // of the record in progress
  bool beyond = false;     // the record has a value past the header's columns
  size_t line = 0;         // the line being fed
  size_t recordStart = 0;  // the line the record in progress starts on; 0 between records
  bool headerDone = false;
  // Set by the header row when reading cannot go on: a file-level refusal, or the caller's.
  std::optional<Error> stop;
  std::optional<Error> headerError;
};

void onField(void* data, size_t length, void* state) {
  auto* s = static_cast<CsvState*>(state);
  if (s->recordStart == 0) s->recordStart = s->line;  // a record after a lone carriage return
  size_t column = s->fields++;
  // Only what the header has room for is kept: a line of nothing but separators costs no memory.
  size_t room = s->headerDone ? s->shape.header.size() : MAX_IMPORT_COLUMNS;
  if (column < room) {
    s->row.cells.push_back({column, data ? std::string(static_cast<const char*>(data), length) : std::string()});
  } else if (s->headerDone && length > 0) {
    s->beyond = true;
  }
}

void onRecord(int, void* state) {
  auto* s = static_cast<CsvState*>(state);
  if (!s->headerDone) {
    s->headerDone = true;
    if (s->fields > MAX_IMPORT_COLUMNS) {
      s->stop = Error("The header row has " + std::to_string(s->fields) + " columns; an import reads at most " +
                      MAX_COLUMNS_TEXT + ".");
    } else {
      for (TableCell& cell : s->row.cells) s->shape.header.push_back(std::move(cell.text));
      if (auto accepted = (*s->onHeader)(s->shape); !accepted) {
        s->headerError = accepted.error();
        s->stop = accepted.error();
      }
    }
  } else if (!s->stop) {
    if (s->beyond) {
      s->row.problem = std::to_string(s->fields) + " fields where the header row has " +
                       std::to_string(s->shape.header.size()) + ".";
    }
    s->row.line = s->recordStart;
    (*s->onRow)(s->row);
  }
  s->row = TableRow{};
  s->fields = 0;
  s->beyond = false;
  s->recordStart = 0;
}

// Spaces are data: a field keeps them as written.
int noSpace(unsigned char) { return 0; }

Status readCsv(std::string_view text, char separator, const std::function<Status(const TableShape&)>& onHeader,
               const std::function<void(TableRow&)>& onRow) {
  CsvState state;
  state.onHeader = &onHeader;
  state.onRow = &onRow;
  state.shape.separator = separator;
  csv_parser parser;
  // Quotes inside an unquoted field are kept as written, the way spreadsheets read them.
  if (csv_init(&parser, 0) != 0) return fail("The CSV reader cannot start: out of memory.");
  std::unique_ptr<csv_parser, void (*)(csv_parser*)> owner(&parser, csv_free);
  csv_set_delim(&parser, static_cast<unsigned char>(separator));
  csv_set_space_func(&parser, noSpace);
  if (auto grow = csvRealloc.load()) csv_set_realloc_func(&parser, grow);
  auto feed = [&](const char* data, size_t size) -> Status {
    if (csv_parse(&parser, data, size, onField, onRecord, &state) != size) {
      return fail("Line " + std::to_string(state.recordStart ? state.recordStart : state.line) +
                  " cannot be read: " + csv_strerror(csv_error(&parser)) + ".");
    }
    return {};
  };
  // Lines are fed one at a time so that every row knows the line it starts on, a long one in pieces
  // so that a refused header ends the read soon. A file from an old system may end its lines in
  // carriage returns alone.
  constexpr size_t PIECE = 1 << 20;
  char lineEnd = text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos ? '\r' : '\n';
  size_t start = 0;
  while (start < text.size() && !(state.stop && !state.headerError)) {
    ++state.line;
    size_t end = text.find(lineEnd, start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    if (state.recordStart == 0) {
      if (blankLine(line)) continue;
      state.recordStart = state.line;
    }
    for (size_t at = 0; at < line.size() && !(state.stop && !state.headerError); at += PIECE) {
      if (auto fed = feed(line.data() + at, std::min(PIECE, line.size() - at)); !fed) return fed;
    }
  }
  if (state.stop && !state.headerError) return std::unexpected(*state.stop);
  // A quoted field still open at the end is an error, or one stray quote would swallow the rest of
  // the file into one cell. A last line without its line break gets one, so that a field whose
  // closing quote is the file's last byte counts as closed.
  if (!text.empty() && text.back() != lineEnd) {
    if (auto fed = feed(&lineEnd, 1); !fed) return fed;
  }
  bool open = parser.quoted != 0;
  size_t openLine = state.recordStart;
  if (csv_fini(&parser, onField, onRecord, &state) != 0) {
    return fail("The end of the file cannot be read: " + std::string(csv_strerror(csv_error(&parser))) + ".");
  }
  if (open) {
    return fail("Line " + std::to_string(openLine) +
                ": a quoted field is never closed (a quote inside a field must be doubled).");
  }
  if (!state.headerDone) return fail("The file is empty: a header row is needed.");
  if (state.stop) return std::unexpected(*state.stop);
  return {};
}

// The line each element of the top-level JSON array starts on, one after the other, by a scan that
// knows only strings and nesting and goes over the text once, whatever the number of elements. The
// reader calls it as it meets each element, so it runs in step with the parser proper.
class ElementLines {
 public:
  explicit ElementLines(std::string_view text) : text_(text) {}

  size_t next() {
    for (; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (c == '\n') ++line_;
      if (inString_) {
        if (c == '\\' && at_ + 1 < text_.size()) {
          ++at_;
          if (text_[at_] == '\n') ++line_;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      bool element = expectElement_ && depth_ == 1 && c != ']';
      expectElement_ = false;
      if (c == '"') {
        inString_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
        if (depth_ == 1) expectElement_ = true;
      } else if (c == ']' || c == '}') {
        --depth_;
      } else if (c == ',' && depth_ == 1) {
        expectElement_ = true;
      }
      if (element) {
        ++at_;
        return line_;
      }
    }
    return line_;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  size_t line_ = 1;
  long depth_ = 0;
  bool inString_ = false;
  bool expectElement_ = false;
};

using Json = nlohmann::json;

// The events of the JSON parser made into the header (first pass) or rows (second pass), without a
// document tree: nesting is counted, and only the array's objects and their members are looked at.
class JsonRows : public nlohmann::json_sax<Json> {
 public:
  JsonRows(std::string_view text, const std::vector<std::string>* header, const std::function<void(TableRow&)>* onRow)
      : text_(text), lines_(text), onRow_(onRow) {
    if (header) {
      for (size_t c = 0; c < header->size(); ++c) columns_.emplace((*header)[c], c);
    }
  }

  // First pass: the keys in order of first appearance.
  std::vector<std::string> header;
  // The first thing wrong, once the parser has gone over the whole text.
  std::optional<Error> problem;
  // Set when the parser stopped early: the text's own error, or too many keys.
  std::optional<Error> stopped;
  const char* topKind = nullptr;

  // A cell's text: texts as they are, numbers as the reader prints them, null as nothing.
  bool null() override { return scalar("null", std::string()); }
  bool boolean(bool) override { return scalar("true or false", std::nullopt); }
  bool number_integer(number_integer_t value) override { return scalar("a number", std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar("a number", std::to_string(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar("a number", Json(value).dump()); }
  bool string(string_t& value) override { return scalar("a text", std::move(value), true); }
  bool binary(binary_t&) override { return scalar("binary data", std::nullopt); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) topKind = "an object";
    if (depth_ == 1 && inArray_) {
      row_ = TableRow{lines_.next(), {}, {}};
      inRow_ = true;
    }
    if (depth_ == 2) notText("an object");
    if (depth_ == 3) listOk_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 2 || !inArray_) return true;
    if (!onRow_) {
      if (columns_.emplace(name, header.size()).second) {
        header.push_back(name);
        if (header.size() > MAX_IMPORT_COLUMNS) {
          stopped = Error("Line " + std::to_string(row_.line) + ": the books have more than " + MAX_COLUMNS_TEXT +
                          " different keys; an import reads at most " + MAX_COLUMNS_TEXT + " columns.");
          return false;
        }
      }
      return true;
    }
    key_ = std::move(name);
    column_ = columns_.at(key_);
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1 && inRow_) {
      inRow_ = false;
      if (onRow_) (*onRow_)(row_);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      topKind = "an array";
      inArray_ = true;
    }
    if (depth_ == 1 && inArray_) notAnObject("an array");
    if (depth_ == 2) {
      listOk_ = true;
      list_.clear();
    }
    if (depth_ == 3) listOk_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 2) {
      // A list of texts (several authors) joined with commas.
      if (listOk_)
        set(std::move(list_));
      else
        notText("an array");
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    size_t line = lineAt(text_, position == 0 ? 0 : position - 1);
    // A number past what a double holds (1e99999) is no syntax error, but as unreadable.
    stopped = Error("Line " + std::to_string(line) +
                    (e.id == 406 ? ": a number is too large to read." : ": the file is not valid JSON."));
    return false;
  }

 private:
  bool scalar(const char* kind, std::optional<std::string> text, bool isText = false) {
    if (depth_ == 0) topKind = kind;
    if (depth_ == 1 && inArray_) notAnObject(kind);
    if (depth_ == 2) {
      if (text)
        set(std::move(*text));
      else
        notText(kind);
    }
    if (depth_ == 3) {
      if (isText) {
        if (!list_.empty()) list_ += ", ";
        list_ += *text;
      } else {
        listOk_ = false;
      }
    }
    return true;
  }
  void notAnObject(const char* kind) {
    if (!problem) {
      problem = Error("Line " + std::to_string(lines_.next()) + ": the array holds " + kind +
                      " where a book (an object) should be.");
    } else {
      lines_.next();
    }
  }
  void set(std::string text) {
    if (!onRow_) return;
    // A key given twice in one object: the last value counts, as in a document tree.
    for (TableCell& cell : row_.cells) {
      if (cell.column == column_) {
        cell.text = std::move(text);
        return;
      }
    }
    row_.cells.push_back({column_, std::move(text)});
  }
  void notText(const char* kind) {
    if (!onRow_) return;
    std::erase_if(row_.cells, [&](const TableCell& cell) { return cell.column == column_; });
    if (row_.problem.empty()) row_.problem = quoteCut(key_) + " is " + kind + ", not a text.";
  }

  std::string_view text_;
  ElementLines lines_;
  const std::function<void(TableRow&)>* onRow_;
  std::unordered_map<std::string, size_t> columns_;
  size_t depth_ = 0;
  bool inArray_ = false;  // the top level is an array: its elements are the books
  bool inRow_ = false;
  TableRow row_;
  std::string key_;
  size_t column_ = 0;
  bool listOk_ = true;
  std::string list_;
};

// Runs the parser over the whole text; every error of the JSON reader becomes a refusal.
Status parseJson(std::string_view text, JsonRows& rows) {
  try {
    Json::sax_parse(text.data(), text.data() + text.size(), &rows);
  } catch (const Json::exception& e) {
    if (!rows.stopped) rows.stopped = Error("The file is not valid JSON.");
  }
  if (rows.stopped) return std::unexpected(*rows.stopped);
  return {};
}

Status readJson(std::string_view text, const std::function<Status(const TableShape&)>& onHeader,
                const std::function<void(TableRow&)>& onRow) {
  // Two passes: the header is every key of every book, and each row is handed over with all of it.
  JsonRows keys(text, nullptr, nullptr);
  if (auto parsed = parseJson(text, keys); !parsed) return parsed;
  if (keys.topKind != std::string_view("an array")) {
    return fail(std::string("The JSON file's top level is ") + (keys.topKind ? keys.topKind : "empty") +
                ": it must be an array of objects, one per book.");
  }
  if (keys.problem) return std::unexpected(*keys.problem);
  TableShape shape;
  shape.json = true;
  shape.header = std::move(keys.header);
  if (auto accepted = onHeader(shape); !accepted) return accepted;
  JsonRows rows(text, &shape.header, &onRow);
  return parseJson(text, rows);
}

}  // namespace

Status readTable(std::string bytes, const ReadOptions& options,
                 const std::function<Status(const TableShape&)>& onHeader,
                 const std::function<void(TableRow&)>& onRow) {
  if (bytes.size() > MAX_IMPORT_BYTES) return fail(tooLarge(std::to_string(bytes.size()) + " bytes"));
  auto text = decodeText(std::move(bytes), options.encoding);
  if (!text) return std::unexpected(text.error());
  size_t nul = text->find('\0');
  if (nul != std::string::npos) {
    return fail("Line " + std::to_string(lineAt(*text, nul)) + " holds a NUL byte: the file is not text.");
  }
  size_t first = text->find_first_not_of(" \t\r\n");
  bool json = (first != std::string::npos && ((*text)[first] == '[' || (*text)[first] == '{')) ||
              options.fileName.ends_with(".json") || options.fileName.ends_with(".JSON");
  if (json) return readJson(*text, onHeader, onRow);
  return readCsv(*text, detectSeparator(*text, options), onHeader, onRow);
}

Result<std::string> readImportFile(const std::string& path) {
  std::string bytes;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<size_t>(st.st_size) > MAX_IMPORT_BYTES) return fail(tooLarge(std::to_string(st.st_size) + " bytes"));
    bytes.reserve(static_cast<size_t>(st.st_size));
  }
  // Not a plain file (a pipe, a device), or one that grows while it is read: read up to the limit.
  size_t total = 0;
  auto failure = readFilePieces(path, [&](std::string_view piece) {
    total += piece.size();
    if (total > MAX_IMPORT_BYTES) return false;
    bytes.append(piece);
    return true;
  });
  if (failure) return std::unexpected(failure->error);
  if (total > MAX_IMPORT_BYTES) return fail(tooLarge("more than 1 GiB"));
  return bytes;
}

Result<char> separatorFromName(std::string_view name) {
  if (name == "comma" || name == ",") return ',';
  if (name == "semicolon" || name == ";") return ';';
  if (name == "tab" || name == "\t" || name == "\\t") return '\t';
  return fail("Unknown separator '" + std::string(name) + "': comma, semicolon or tab.");
}

std::string quoteCut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back to the start of a character, so that the cut leaves valid UTF-8.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

void setCsvReallocForTests(void* (*grow)(void*, size_t)) { csvRealloc.store(grow); }

}  // namespace varbo
