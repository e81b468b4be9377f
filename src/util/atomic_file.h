#pragma once
// The one way the program replaces a file: a temporary file in the same folder, created 0600, is
// written, synced and renamed over the old one, then the folder is synced. A crash or a failed write
// leaves either the old file or the new one, never a cut one. Callers serialize writes of one file.
//
// Every read and write of the program's files goes through FileOps, so that tests can put a
// simulated disk underneath: one that fails a chosen step, or loses power with some of the steps not
// yet synced.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace varbo {

// Reads a whole file. The error of a missing file is distinguishable through `notFound`.
struct ReadFailure {
  Error error;
  bool notFound = false;
};

// The system calls behind the functions below, in POSIX form: -1 and errno on failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // mkstemp: creates a new file 0600 from a name ending in XXXXXX, which it fills in.
  virtual int makeTemporary(std::string& pathTemplate) = 0;
  // open with O_CREAT | O_EXCL, mode 0600: fails with EEXIST rather than touch an existing file.
  virtual int createNew(const std::string& path) = 0;
  virtual int openForAppend(const std::string& path) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  // Makes the folder's entries (created, renamed, removed names) durable.
  virtual int syncFolder(const std::string& folder) = 0;
  virtual std::expected<std::string, ReadFailure> readWholeFile(const std::string& path) = 0;
  // Hands the file's bytes to `consume` in order, a piece at a time, until the end or until it
  // returns false. This one reads the whole file first; the system's holds one small buffer.
  virtual std::optional<ReadFailure> readPieces(const std::string& path,
                                                const std::function<bool(std::string_view)>& consume);
};

// The operations in use: the system's, unless a test installed others.
FileOps& fileOps();
// The system's, for a test's operations that fail some steps and pass the others on.
FileOps& systemFileOps();
// Installs `ops` for the whole process; null restores the system's. Tests only, while no file
// operation runs.
void setFileOps(FileOps* ops);

[[nodiscard]] Status writeFileAtomically(const std::string& path, std::string_view contents);

// Appends to an existing file and syncs it. For append-only files whose prefix is known to be intact.
[[nodiscard]] Status appendToFile(const std::string& path, std::string_view contents);

// Writes a new file 0600 at `path`, or at path.1, path.2, ... when that name is taken: an existing
// file is never replaced. Returns the path written.
[[nodiscard]] Result<std::string> writeNewFile(const std::string& path, std::string_view contents);

[[nodiscard]] std::expected<std::string, ReadFailure> readWholeFile(const std::string& path);
// A file too large to hold beside what it is compared with, in pieces (FileOps::readPieces).
[[nodiscard]] std::optional<ReadFailure> readFilePieces(const std::string& path,
                                                        const std::function<bool(std::string_view)>& consume);

// Removes what writes of `path` cut short by a crash or a power cut left beside it: regular files of
// ours named as writeFileAtomically names its temporaries (the name, ".tmp-" and six letters or
// digits). Nothing else is touched and no symbolic link is followed. Only for the process that
// holds the files' lock, so that no write of another is under way. Returns the paths removed.
std::vector<std::string> removeStaleTemporaries(const std::string& path);

// Creates a folder and any missing parents with mode 0700.
[[nodiscard]] Status makeFolders(const std::string& path);

std::string folderOf(const std::string& path);

}  // namespace varbo
