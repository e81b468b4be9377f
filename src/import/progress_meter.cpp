/*
 * Reports how far a long job has got, as a bar redrawn in place on a terminal and as plain lines
 * elsewhere. advance and stage stay silent until the delay has passed and share shown_, so once
 * either has printed, neither waits again. finish ends an open bar line; stage and the destructor
 * call it so that later text starts on its own line.
 */
#include "import/progress_meter.h"

#include <unistd.h>

namespace varbo {
namespace {

// Work that ends sooner shows nothing: a meter that flashes by is noise.
constexpr auto SHOW_AFTER = std::chrono::seconds(1);
constexpr int BAR_WIDTH = 30;

}  // namespace

ProgressMeter::ProgressMeter(std::string what, size_t total, FILE* out, bool quiet)
    : what_(std::move(what)),
      total_(total),
      out_(out),
      quiet_(quiet),
      terminal_(out && ::isatty(::fileno(out))),
      start_(std::chrono::steady_clock::now()) {}

ProgressMeter::~ProgressMeter() { finish(); }

void ProgressMeter::advance(size_t done) {
  // A total_ of 0 stops here, before draw divides by it.
  if (quiet_ || !out_ || total_ == 0) return;
  if (!shown_ && std::chrono::steady_clock::now() - start_ < SHOW_AFTER) return;
  shown_ = true;
  draw(done);
}

void ProgressMeter::draw(size_t done) {
  int percent = static_cast<int>(done * 100 / total_);
  if (terminal_) {
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    int filled = percent * BAR_WIDTH / 100;
    std::fprintf(out_, "\r%s [%s%s] %3d%% (%zu of %zu)", what_.c_str(), std::string(filled, '#').c_str(),
                 std::string(BAR_WIDTH - filled, ' ').c_str(), percent, done, total_);
    lineOpen_ = true;
  } else {
    // Prints at most once per tenth reached: 37 percent falls in tenth 3 and shows as 30%, beside
    // the exact counts.
    int tenth = percent / 10;
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, "%s: %d%% (%zu of %zu)\n", what_.c_str(), tenth * 10, done, total_);
  }
  std::fflush(out_);
}

void ProgressMeter::stage(const std::string& text) {
  if (quiet_ || !out_) return;
  if (!shown_ && std::chrono::steady_clock::now() - start_ < SHOW_AFTER) return;
  shown_ = true;
  finish();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressMeter::finish() {
  if (lineOpen_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
  }
}

}  // namespace varbo
