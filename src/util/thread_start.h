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

template <class F>
Result<std::thread> startThread(F&& body) {
  if (threadStartsRefused()) {
    return fail("Cannot start a thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message() + ".");
  }
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return fail("Cannot start a thread: " + e.code().message() + ".");
  } catch (const std::exception& e) {
    return fail(std::string("Cannot start a thread: ") + e.what() + ".");
  }
}

}  // namespace varbo
