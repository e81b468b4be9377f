#pragma once
// Progress of a long import or export on a stream (standard error): a bar redrawn in place when the
// stream is a terminal, otherwise one line per tenth. Nothing is written for work that ends within
// about a second, nor when quiet. One thread at a time.

#include <chrono>
#include <cstdio>
#include <string>

namespace varbo {

class ProgressMeter {
 public:
  // `what` names the work ("Importing"); `total` is the number of steps (rows).
  ProgressMeter(std::string what, size_t total, FILE* out, bool quiet);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // `done` steps of `total` are done.
  void advance(size_t done);
  // A step without a count ("Saving the ledger"); shown only once the meter has shown itself.
  void stage(const std::string& text);
  // Ends the bar's line, if one was drawn.
  void finish();

 private:
  void draw(size_t done);

  std::string what_;
  size_t total_;
  FILE* out_;
  bool quiet_;
  bool terminal_;
  bool shown_ = false;
  bool lineOpen_ = false;
  int lastTenth_ = -1;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace varbo
