#pragma once
// A child process with captured standard output and error, for tests of the real binary.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace varbo::test {

class Process {
 public:
  // Starts `argv` with `env` added to this process's environment. With `stopSignalsBlocked`, the
  // child starts with SIGINT and SIGTERM blocked, so that one sent before the program's first
  // instruction waits for the program instead of ending the process by the default action.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          bool stopSignalsBlocked = false);
  ~Process();

  void signal(int sig);
  // Closes this side of the child's standard output or error pipe: the child's next write there
  // meets a pipe without a reader, as under `varbo | true`.
  void closeOut();
  void closeErr();
  // Waits for the exit, collecting output; returns the exit status, or -1 on timeout (then kills).
  // The default only guards against a hang: a loaded machine runs a 10,000-row import past 30 s.
  int wait(std::chrono::milliseconds timeout = std::chrono::minutes(4));

  const std::string& out() const { return out_; }
  // Standard error so far, while the process runs.
  const std::string& peekErr() {
    drain(false);
    return err_;
  }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(bool block);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
};

// Runs to completion and returns the exit status.
int runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             std::string* out = nullptr, std::string* err = nullptr);

}  // namespace varbo::test
