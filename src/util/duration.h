#pragma once
// The short duration form of log lines: 1.203s, 2m0.5s, 1h0m0s, 85.4ms, 950µs, 12ns, 0s.

#include <chrono>
#include <string>

namespace varbo {

std::string formatDuration(std::chrono::nanoseconds d);

// Measures from construction; elapsed() is a steady-clock duration.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace varbo
