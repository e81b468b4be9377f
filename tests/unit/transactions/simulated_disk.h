#pragma once
// A disk in memory under the program's file operations, with the durability rules of a POSIX file
// system: a write is durable once its file is synced, a created, renamed or removed name once its
// folder is synced. Until then each operation may or may not survive a power cut, independently of
// the others, and a write may survive only in part. A step hook lets a test take the images a power
// cut would leave after every step; a chosen step can fail with an errno instead.

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/atomic_file.h"

namespace varbo::testing {

class SimulatedDisk final : public FileOps {
 public:
  enum class Step { Create, Open, Write, Sync, Close, Rename, SyncFolder };

  // Called after every step that changes the disk or its durability.
  std::function<void(Step)> afterStep;
  // The step (counted from 1 over all steps) that fails with `failErrno`; 0 for none.
  int failAtStep = 0;
  int failErrno = ENOSPC;
  // Every step from failAtStep on fails: a disk that stays full or broken.
  bool failOnward = false;
  int stepsTaken = 0;

  // The files by name as a running program sees them.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, inode] : names_) out[name] = data_[inode];
    return out;
  }
  void putSynced(const std::string& name, const std::string& contents) {
    int inode = newInode();
    data_[inode] = durable_[inode] = contents;
    names_[name] = durableNames_[name] = inode;
  }

  // The disk after a power cut now: what is durable, and of the rest a random subset of the
  // operations in their order, a write possibly cut short.
  SimulatedDisk powerCut(std::mt19937_64& rng) const {
    SimulatedDisk after;
    after.data_ = durable_;
    after.durable_ = durable_;
    std::map<std::string, int> names = durableNames_;
    for (const Pending& op : pending_) {
      if (rng() % 2 == 0) continue;
      switch (op.kind) {
        case Pending::Write: {
          std::string bytes = op.bytes;
          if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
          std::string& file = after.data_[op.inode];
          if (file.size() < op.offset) file.resize(op.offset, '\0');
          file.replace(op.offset, std::min(bytes.size(), file.size() - op.offset), bytes);
          break;
        }
        case Pending::Link:
          names[op.name] = op.inode;
          break;
        case Pending::Unlink:
          names.erase(op.name);
          break;
        case Pending::Rename:
          names.erase(op.name);
          names[op.to] = op.inode;
          break;
      }
    }
    after.durable_ = after.data_;
    after.names_ = after.durableNames_ = names;
    return after;
  }

  int makeTemporary(std::string& pathTemplate) override {
    if (fails(Step::Create)) return -1;
    pathTemplate.replace(pathTemplate.size() - 6, 6, std::to_string(100000 + ++temporaries_));
    return create(pathTemplate, Step::Create);
  }
  int createNew(const std::string& path) override {
    if (names_.count(path)) {
      errno = EEXIST;
      return -1;
    }
    if (fails(Step::Create)) return -1;
    return create(path, Step::Create);
  }
  int openForAppend(const std::string& path) override {
    auto found = names_.find(path);
    if (found == names_.end()) {
      errno = ENOENT;
      return -1;
    }
    if (fails(Step::Open)) return -1;
    fds_[++lastFd_] = found->second;
    return stepped(Step::Open, lastFd_);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    int inode = fds_.at(fd);
    bool shortWrite = false;
    if (fails(Step::Write)) {
      // A full disk takes part of the write first, as a real one may; the next call is refused.
      if (failErrno != ENOSPC || size < 2 || shortWritten_) return -1;
      shortWritten_ = shortWrite = true;
      size /= 2;
      failAtStep = stepsTaken + 1;
    }
    std::string bytes(static_cast<const char*>(data), size);
    pending_.push_back({Pending::Write, inode, data_[inode].size(), bytes, {}, {}});
    data_[inode] += bytes;
    if (shortWrite) return static_cast<ssize_t>(size);
    return stepped(Step::Write, static_cast<ssize_t>(size));
  }
  int fsync(int fd) override {
    int inode = fds_.at(fd);
    if (fails(Step::Sync)) return -1;
    // The file's data becomes durable; its name does not.
    std::vector<Pending> rest;
    for (Pending& op : pending_) {
      if (op.kind == Pending::Write && op.inode == inode) continue;
      rest.push_back(std::move(op));
    }
    pending_ = std::move(rest);
    durable_[inode] = data_[inode];
    return stepped(Step::Sync, 0);
  }
  int close(int fd) override {
    if (fails(Step::Close)) {
      fds_.erase(fd);
      return -1;
    }
    fds_.erase(fd);
    return stepped(Step::Close, 0);
  }
  int rename(const std::string& from, const std::string& to) override {
    auto found = names_.find(from);
    if (found == names_.end()) {
      errno = ENOENT;
      return -1;
    }
    if (fails(Step::Rename)) return -1;
    int inode = found->second;
    names_.erase(found);
    names_[to] = inode;
    pending_.push_back({Pending::Rename, inode, 0, {}, from, to});
    return stepped(Step::Rename, 0);
  }
  int unlink(const std::string& path) override {
    if (!names_.erase(path)) {
      errno = ENOENT;
      return -1;
    }
    pending_.push_back({Pending::Unlink, -1, 0, {}, path, {}});
    return 0;
  }
  int syncFolder(const std::string&) override {
    if (fails(Step::SyncFolder)) return -1;
    // One folder holds every file here.
    std::vector<Pending> rest;
    for (Pending& op : pending_) {
      if (op.kind == Pending::Write) rest.push_back(std::move(op));
    }
    pending_ = std::move(rest);
    durableNames_ = names_;
    return stepped(Step::SyncFolder, 0);
  }
  std::expected<std::string, ReadFailure> readWholeFile(const std::string& path) override {
    auto found = names_.find(path);
    if (found == names_.end()) return std::unexpected(ReadFailure{Error("Cannot open " + path + ": No such file or directory."), true});
    return data_[found->second];
  }

 private:
  struct Pending {
    enum Kind { Write, Link, Unlink, Rename } kind;
    int inode;
    size_t offset;
    std::string bytes;
    std::string name;
    std::string to;
  };

  int newInode() {
    data_.emplace_back();
    durable_.emplace_back();
    return static_cast<int>(data_.size()) - 1;
  }
  int create(const std::string& path, Step step) {
    int inode = newInode();
    names_[path] = inode;
    pending_.push_back({Pending::Link, inode, 0, {}, path, {}});
    fds_[++lastFd_] = inode;
    return stepped(step, lastFd_);
  }
  bool fails(Step) {
    if (failAtStep == 0 || stepsTaken + 1 < failAtStep || (!failOnward && stepsTaken + 1 != failAtStep)) return false;
    ++stepsTaken;
    errno = failErrno;
    return true;
  }
  template <class T>
  T stepped(Step step, T result) {
    ++stepsTaken;
    if (afterStep) afterStep(step);
    return result;
  }

  std::vector<std::string> data_;     // by inode, as seen now
  std::vector<std::string> durable_;  // by inode, as synced
  std::map<std::string, int> names_;
  std::map<std::string, int> durableNames_;
  std::vector<Pending> pending_;
  std::map<int, int> fds_;
  int lastFd_ = 100;
  int temporaries_ = 0;
  bool shortWritten_ = false;
};

// Installs a disk for the program's file operations while in scope.
class UsingDisk {
 public:
  explicit UsingDisk(FileOps& disk) { setFileOps(&disk); }
  ~UsingDisk() { setFileOps(nullptr); }
  UsingDisk(const UsingDisk&) = delete;
  UsingDisk& operator=(const UsingDisk&) = delete;
};

}  // namespace varbo::testing
