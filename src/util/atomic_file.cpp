/*
 * Turns POSIX file calls into writes that report success after the data is synced, along with the
 * folder entry of a new or replaced file, and into reads of a whole file or of pieces. The writing
 * and reading functions reach the system through the FileOps that one atomic pointer names, and
 * the three writers share writeAll. Errors are built from errno where the call fails, before
 * clean-up can overwrite it. makeFolders and removeStaleTemporaries call the system directly, so
 * an installed FileOps does not see their work.
 */
#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace varbo {
namespace {

// Takes err by value, so the caller's errno is read before the string building here, whose
// allocations might change it.
Error systemError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err) + ".");
}

class SystemFileOps final : public FileOps {
 public:
  int makeTemporary(std::string& pathTemplate) override { return ::mkostemp(pathTemplate.data(), O_CLOEXEC); }
  int createNew(const std::string& path) override {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  int openForAppend(const std::string& path) override { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const std::string& from, const std::string& to) override { return ::rename(from.c_str(), to.c_str()); }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  // A folder is synced through a read-only descriptor of its own. The errno of fsync is kept
  // across close, because callers build their message from it after this returns.
  int syncFolder(const std::string& folder) override {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int result = ::fsync(dir);
    int err = errno;
    ::close(dir);
    errno = err;
    return result;
  }

  std::expected<std::string, ReadFailure> readWholeFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Only ENOENT sets notFound, so a caller can tell a missing file from one that exists but
      // cannot be opened, such as for lack of permission.
      return std::unexpected(ReadFailure{systemError("Cannot open", path, err), err == ENOENT});
    }
    std::string out;
    struct stat st {};
    // The size is just a hint that avoids regrowing the string. Reading still goes on to the end
    // of the file, so one that grows meanwhile, or is not a regular file, is not cut at st_size.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
    auto failure = readOpen(fd, path, [&out](std::string_view piece) {
      out.append(piece);
      return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }

  std::optional<ReadFailure> readPieces(const std::string& path,
                                        const std::function<bool(std::string_view)>& consume) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      return ReadFailure{systemError("Cannot open", path, err), err == ENOENT};
    }
    return readOpen(fd, path, consume);
  }

 private:
  // Reads fd to its end (or until consume declines) and closes it.
  static std::optional<ReadFailure> readOpen(int fd, const std::string& path,
                                             const std::function<bool(std::string_view)>& consume) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return ReadFailure{systemError("Cannot read", path, err), false};
      }
      if (n == 0 || !consume(std::string_view(buffer, static_cast<size_t>(n)))) break;
    }
    ::close(fd);
    return std::nullopt;
  }
};

SystemFileOps systemOps;
std::atomic<FileOps*> currentOps{&systemOps};

// One write may take fewer bytes than asked, so the rest is offered again: if 4096 of 10000 bytes
// go out, the next call gets 5904. EINTR means that nothing was written and the same bytes are
// retried. The descriptor stays open on failure; closing it is the caller's task.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = fileOps().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("Cannot write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

FileOps& fileOps() { return *currentOps.load(std::memory_order_acquire); }

FileOps& systemFileOps() { return systemOps; }

// The release store pairs with the acquire load in fileOps(), so a thread that sees the new
// pointer also sees the object behind it fully set up. The pointer is not owned: ops must outlive
// its use.
void setFileOps(FileOps* ops) { currentOps.store(ops ? ops : &systemOps, std::memory_order_release); }

// Purely textual: "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be
// opened as a folder.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeFileAtomically(const std::string& path, std::string_view contents) {
  FileOps& ops = fileOps();
  // Being in the target's folder keeps the temporary on the same file system, which rename needs.
  // makeTemporary replaces the six X's in temp, so later steps use the real name.
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp creates the file 0600 before anything is written.
  int fd = ops.makeTemporary(temp);
  if (fd < 0) return std::unexpected(systemError("Cannot create a temporary file beside", path, errno));
  // For failures while fd is still open. The Error argument is built before the call, so close and
  // unlink cannot disturb its errno.
  auto cleanup = [&](Error e) {
    ops.close(fd);
    ops.unlink(temp);
    return std::unexpected(std::move(e));
  };
  if (auto status = writeAll(fd, contents, temp); !status) return cleanup(status.error());
  // The data must be durable before the rename; otherwise a power cut could leave the new name on
  // a file without its contents.
  if (ops.fsync(fd) != 0) return cleanup(systemError("Cannot sync", temp, errno));
  // After close has been called, cleanup must not run: a second close could hit a descriptor that
  // another thread has just been given.
  if (ops.close(fd) != 0) {
    int err = errno;
    ops.unlink(temp);
    return std::unexpected(systemError("Cannot close", temp, err));
  }
  if (ops.rename(temp, path) != 0) {
    int err = errno;
    ops.unlink(temp);
    return std::unexpected(systemError("Cannot replace", path, err));
  }
  // The rename is durable only once the folder's entry is synced. The new file is in place either
  // way; the caller learns that it may not survive a power cut.
  if (ops.syncFolder(folderOf(path)) != 0)
    return std::unexpected(systemError("Cannot sync the folder of", path, errno));
  return {};
}

// The file must exist, since openForAppend does not create it. A failure midway does not take back
// bytes already appended, so the file may end in part of contents.
Status appendToFile(const std::string& path, std::string_view contents) {
  FileOps& ops = fileOps();
  int fd = ops.openForAppend(path);
  if (fd < 0) return std::unexpected(systemError("Cannot open", path, errno));
  auto status = writeAll(fd, contents, path);
  // The first error wins: fsync is skipped after a failed write, and a close error is reported
  // only if all before it went well. The descriptor is closed in either case.
  if (status && ops.fsync(fd) != 0) status = std::unexpected(systemError("Cannot sync", path, errno));
  if (ops.close(fd) != 0 && status) status = std::unexpected(systemError("Cannot close", path, errno));
  return status;
}

Result<std::string> writeNewFile(const std::string& path, std::string_view contents) {
  FileOps& ops = fileOps();
  std::string name = path;
  int fd = -1;
  // Tries path, then path.1, path.2 and so on, moving on only for EEXIST; another error would
  // recur under the next name too. Exclusive creation makes test and claim one step, so two
  // processes cannot get the same name.
  for (int number = 1; number <= 1000; ++number) {
    fd = ops.createNew(name);
    if (fd >= 0 || errno != EEXIST) break;
    name = path + "." + std::to_string(number);
  }
  if (fd < 0) return std::unexpected(systemError("Cannot create", name, errno));
  auto status = writeAll(fd, contents, name);
  if (status && ops.fsync(fd) != 0) status = std::unexpected(systemError("Cannot sync", name, errno));
  if (ops.close(fd) != 0 && status) status = std::unexpected(systemError("Cannot close", name, errno));
  if (status && ops.syncFolder(folderOf(name)) != 0) {
    status = std::unexpected(systemError("Cannot sync the folder of", name, errno));
  }
  // Deleting is right here because createNew made this file, so no earlier contents are lost. A
  // failed folder sync also removes it, unlike in writeFileAtomically, where the new file stays.
  if (!status) {
    ops.unlink(name);
    return std::unexpected(status.error());
  }
  return name;
}

// The whole file is one piece, so consume's answer does not matter. An empty file still gives one
// call with an empty piece, whereas SystemFileOps makes none.
std::optional<ReadFailure> FileOps::readPieces(const std::string& path,
                                               const std::function<bool(std::string_view)>& consume) {
  auto whole = readWholeFile(path);
  if (!whole) return std::move(whole.error());
  consume(*whole);
  return std::nullopt;
}

std::expected<std::string, ReadFailure> readWholeFile(const std::string& path) { return fileOps().readWholeFile(path); }

std::optional<ReadFailure> readFilePieces(const std::string& path,
                                          const std::function<bool(std::string_view)>& consume) {
  return fileOps().readPieces(path, consume);
}

std::vector<std::string> removeStaleTemporaries(const std::string& path) {
  std::vector<std::string> removed;
  const std::string folder = folderOf(path);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the file name.
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp-";
  // The folder itself is not followed either: a link put in its place leads nowhere of ours.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return removed;
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and dir
  // stays open for the fstatat and unlinkat calls below.
  int listed = ::dup(dir);
  DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!entries) {
    if (listed >= 0) ::close(listed);
    ::close(dir);
    return removed;
  }
  // Names are gathered first and removed after the listing ends, so removals do not change the
  // folder while readdir walks it.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(entries)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    std::string_view made = name.substr(prefix.size());
    if (std::all_of(made.begin(), made.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      names.emplace_back(name);
    }
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    struct stat st {};
    // mkstemp makes a regular file of ours; anything else of that name is not one of them.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(dir, name.c_str(), 0) == 0) removed.push_back(folder + "/" + name);
  }
  ::close(dir);
  return removed;
}

Status makeFolders(const std::string& path) {
  if (path.empty()) return fail("Cannot create a folder with an empty name.");
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b". At npos substr
    // takes the whole path, which ends the loop.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(systemError("Cannot create folder", partial, errno));
    }
  }
  struct stat st {};
  // EEXIST above also covers a plain file of that name, so the final path is checked. stat follows
  // links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("Cannot create folder " + path + ": it is not a folder.");
  }
  return {};
}

}  // namespace varbo
