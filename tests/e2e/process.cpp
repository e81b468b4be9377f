/*
 * Starts a child with its standard output and error on two pipes and gathers what it writes until
 * it exits. Waiting and reading alternate, because a child whose pipe is full would block and
 * never reach its exit.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace varbo::test {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 bool stopSignalsBlocked) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes as 1 and 2
  // lack that flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Blocked around the fork, so the child has them blocked from its first moment on.
  sigset_t stopSignals, previous;
  // Left empty, the set blocks nothing, and the call below merely saves the current mask.
  sigemptyset(&stopSignals);
  if (stopSignalsBlocked) {
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
  }
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  pid_ = ::fork();
  // Only the parent restores its mask. The child keeps the blocked signals, since a signal mask
  // survives execv.
  if (pid_ != 0) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  // Reached with a running child when wait() timed out or was not called; the waitpid after the
  // kill leaves no zombie.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void Process::signal(int sig) { ::kill(pid_, sig); }

void Process::closeOut() {
  if (outFd_ >= 0) ::close(outFd_);
  // poll skips a negative descriptor, so drain() goes on with the other pipe, and the destructor
  // does not close this one twice.
  outFd_ = -1;
}

void Process::closeErr() {
  if (errFd_ >= 0) ::close(errFd_);
  errFd_ = -1;
}

void Process::drain(bool block) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  while (::poll(fds, 2, block ? 100 : 0) > 0) {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
          any = true;
        }
      }
    }
    // At end of file poll keeps reporting a hang-up while read returns 0; without this exit the
    // loop would not end.
    if (!any) break;
  }
}

int Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    drain(true);
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Picks up what the child wrote between the last drain and its exit.
      drain(false);
      // Death by a signal is reported as a shell does: SIGTERM, 15, gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return -1;
}

int runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string* out,
             std::string* err) {
  Process p(argv, env);
  int code = p.wait();
  if (out) *out = p.out();
  if (err) *err = p.err();
  return code;
}

}  // namespace varbo::test
