#pragma once
// Starting a thread can fail: the system may refuse one (EAGAIN at a process or memory limit). Every
// thread the program starts on a path that must not fail goes through startThread, which reports
// the refusal as an error instead of throwing, so the caller can do the work on a thread it already
// has. Tests make the system refuse through refuseThreadStarts.

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/result.h"

namespace varbo {

// Test hook: while true, every startThread fails as if the system had refused the thread.
void refuseThreadStarts(bool refuse);
bool threadStartsRefused();

// Background threads do work nobody is watching happen (sync, signature checks, file writes);
// interactive ones compute what a user waits for (search answers).
enum class ThreadUse { Background, Interactive };

// From now on background threads run `by` nice steps below the calling thread (0: as they are). The
// window's process calls it, so that on a busy machine its GUI thread is chosen before a large
// sync's work. Threads started from a lowered thread inherit its priority whatever their use.
void lowerBackgroundThreads(int by);
// Called by each thread startThread starts, before its body.
void enterThreadUse(ThreadUse use);

template <class F>
Result<std::thread> startThread(F&& body, ThreadUse use = ThreadUse::Background) {
  if (threadStartsRefused()) {
    return fail("Cannot start a thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message() + ".");
  }
  try {
    return std::thread([use, body = std::forward<F>(body)]() mutable {
      enterThreadUse(use);
      body();
    });
  } catch (const std::system_error& e) {
    return fail("Cannot start a thread: " + e.code().message() + ".");
  } catch (const std::exception& e) {
    return fail(std::string("Cannot start a thread: ") + e.what() + ".");
  }
}

}  // namespace varbo
