#pragma once
// Import of books from a table (import/table_reader.h): the header's columns mapped onto the seven
// fields, the layout of a known program's export recognised from its header row, duplicates found,
// and every row's action decided before anything changes. The command line and the window both
// plan with planImport, show the plan, and turn it into transactions with makeImportBatches.
// Pure functions of their arguments; any thread. No ledger lock is taken: the caller passes the
// state to compare with.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/table_reader.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

// What a row that duplicates a book of the catalogue does.
enum class DuplicateMode {
  Skip,    // nothing; the row is counted as a skipped duplicate
  Add,     // adds another book
  Update,  // sets the stored book's fields to the row's non-empty values
};
[[nodiscard]] Result<DuplicateMode> duplicateModeFromName(std::string_view name);

struct ImportOptions {
  ReadOptions read;
  // THEIR COLUMN=Field pairs: that column (matched as header names are) gives that field, and
  // nothing else does; an empty field ignores the column.
  std::vector<std::pair<std::string, std::string>> maps;
  DuplicateMode duplicates = DuplicateMode::Skip;
};

// "THEIR COLUMN=Field" as typed after --map.
[[nodiscard]] Result<std::pair<std::string, std::string>> parseColumnMap(std::string_view text);

enum class RowAction { Add, Edit, Unchanged, Duplicate, Refused };

struct RowPlan {
  size_t line = 0;
  RowAction action = RowAction::Refused;
  // The stored book an edit, an unchanged row or a duplicate is about.
  Book from;
  // The book as the row leaves it (Add: no id yet; Edit: from's id).
  Book to;
  // Refused: the reason, without the line. Duplicate: what matched ("same ISBN as ID", "same title
  // and author as line 4"). Edit after --duplicates update: what matched.
  std::string detail;
  // Edit: the fields it changes, lower-case, in field order.
  std::vector<std::string> fields;
};

struct ImportPlan {
  // The layout recognised: "V.A.R.B.O. export", "Goodreads library export", "LibraryThing export",
  // "Calibre catalogue", or "table" when the columns were matched by name.
  std::string layout;
  bool json = false;
  char separator = ',';
  // Header names no field takes, in header order, each once.
  std::vector<std::string> ignoredColumns;
  std::vector<RowPlan> rows;
  size_t adds = 0, edits = 0, unchanged = 0, duplicates = 0, refused = 0;

  // The rows that change the catalogue.
  size_t changing() const { return adds + edits; }
};

// Reads, maps and plans. Fails (naming the line where there is one) when the file cannot be read
// as a table at all or no column gives the title; a row that cannot be imported is a refused row
// of the plan instead, with its line and reason.
[[nodiscard]] Result<ImportPlan> planImport(std::string bytes, const ImportOptions& options, const State& state);

// The transactions that make one book's change: diffBooks bound to this computer's key pair.
using DiffFn =
    std::function<Result<std::vector<Transaction>>(const std::optional<Book>& from, std::optional<Book>& to)>;

// Signs the plan's adds and edits, in row order, and hands them over `rowsPerBatch` changing rows
// at a time, with the number of changing rows done so far. Stops at the first error of `diff` (a
// plan leaves no row that diffBooks refuses, so only a missing key pair can fail); batches handed
// over before it stand.
[[nodiscard]] Status makeImportBatches(const ImportPlan& plan, const DiffFn& diff, size_t rowsPerBatch,
                                       const std::function<void(std::vector<Transaction>, size_t done)>& deliver);

// "add", "edit", "unchanged", "skip" or "refused".
const char* rowActionName(RowAction action);

// A refused row's complete refusal: "Line 7: Title cannot be empty."
std::string refusalText(const RowPlan& row);

}  // namespace varbo
