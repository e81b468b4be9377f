#pragma once
// The one way the program replaces a file: a temporary file in the same folder, created 0600, is
// written, synced and renamed over the old one, then the folder is synced. A crash or a failed write
// leaves either the old file or the new one, never a cut one. Callers serialize writes of one file.

#include <string>
#include <string_view>

#include "util/result.h"

namespace varbo {

[[nodiscard]] Status writeFileAtomically(const std::string& path, std::string_view contents);

// Appends to an existing file and syncs it. For append-only files whose prefix is known to be intact.
[[nodiscard]] Status appendToFile(const std::string& path, std::string_view contents);

// Reads a whole file. The error of a missing file is distinguishable through `notFound`.
struct ReadFailure {
  Error error;
  bool notFound = false;
};
[[nodiscard]] std::expected<std::string, ReadFailure> readWholeFile(const std::string& path);

// Creates a folder and any missing parents with mode 0700.
[[nodiscard]] Status makeFolders(const std::string& path);

}  // namespace varbo
