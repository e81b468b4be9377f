// The import's reader and planner on arbitrary bytes, as CSV and as JSON: no crash, every row's
// line within the file, and every book a plan would add fit for a transaction.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "import/book_import.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                 static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
  for (const char* name : {"f.csv", "f.tsv", "f.json"}) {
    for (const char* encoding : {"", "windows-1252"}) {
      varbo::ImportOptions options;
      options.read.fileName = name;
      options.read.encoding = encoding;
      auto plan = varbo::planImport(text, options, {});
      if (!plan) continue;
      for (const varbo::RowPlan& row : plan->rows) {
        // UTF-16 input (a byte-order mark) may have fewer line breaks, never more lines than bytes.
        if (row.line == 0 || row.line > std::max(lines, size)) std::abort();
        if (row.action != varbo::RowAction::Add) continue;
        if (row.to.Title.empty() || !varbo::isValidUtf8(row.to.Title)) std::abort();
        if (row.to.Title.find('\n') != std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
