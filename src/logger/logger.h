#pragma once
// The ring of the last 1024 log lines and the seven subsystem loggers that write into it.
// Any thread may log. Nothing goes to a file or a terminal while the program runs; the ring is shown
// on the information page and printed once at shutdown.

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/subsystem_change.h"

namespace varbo {

// Whether each logger records. Read at every write, so a change takes effect with the next line.
// Owned by the settings record; all off until the settings set their defaults.
struct LogSwitches {
  std::atomic<bool> logGUI{false};
  std::atomic<bool> logIsbnLookup{false};
  std::atomic<bool> logNetworking{false};
  std::atomic<bool> logProtocol{false};
  std::atomic<bool> logSearch{false};
  std::atomic<bool> logSettings{false};
  std::atomic<bool> logTransactions{false};
};

inline constexpr int logEntriesKept = 1024;

class LogRing {
 public:
  LogRing() = default;
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Stores each non-empty line of text as one slot, oldest slots replaced first.
  void store(std::string_view text) EXCLUDES(logBufferLock);
  // The entry `offset` slots after the oldest, modulo the ring size; "" for a slot never written.
  std::string logEntryAt(int offset) const EXCLUDES(logBufferLock);
  // Writes every stored line, oldest first. Errors of the output are ignored.
  void print(std::FILE* out) const EXCLUDES(logBufferLock);
  // Also writes each stored line to `out` as it is stored (nullptr: off). Set before logging starts.
  void mirrorTo(std::FILE* out) { mirror_ = out; }

 private:
  mutable Mutex logBufferLock;
  std::array<std::string, logEntriesKept> logBuffer GUARDED_BY(logBufferLock);
  int logBufferStart GUARDED_BY(logBufferLock) = 0;
  std::FILE* mirror_ = nullptr;
};

// Formats a log operand in its default text form.
inline void appendOperand(std::string& out, std::string_view text) { out += text; }
inline void appendOperand(std::string& out, const char* text) { out += text; }
inline void appendOperand(std::string& out, const std::string& text) { out += text; }
inline void appendOperand(std::string& out, const Error& error) { out += error.text(); }
inline void appendOperand(std::string& out, bool value) { out += value ? "true" : "false"; }
template <std::integral T>
void appendOperand(std::string& out, T value) {
  out += std::to_string(value);
}
template <class Rep, class Period>
void appendOperand(std::string& out, std::chrono::duration<Rep, Period> d) {
  out += formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// A line logger: "YYYY/MM/DD HH:MM:SS " + prefix + operands joined by single spaces + "\n".
class Logger {
 public:
  Logger(std::string prefix, const std::atomic<bool>& active, LogRing& ring, const UpdateFn& update)
      : prefix_(std::move(prefix)), active_(active), ring_(ring), update_(update) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Operands>
  void log(const Operands&... operands) {
    // Skip formatting when off; write() checks the switch again, as the sink must.
    if (!active_.load(std::memory_order_relaxed)) return;
    std::string message;
    bool first = true;
    ((first ? (void)(first = false) : (void)(message += ' '), appendOperand(message, operands)), ...);
    LockGuard lock(mutex_);
    write(linePrefix() + message + "\n");
  }

  // The sink: stores text in the ring when the switch is on and announces SCLog. Always consumes
  // the whole text. Callers hold this logger's mutex (log() does).
  size_t write(std::string_view text);

  const std::string& prefix() const { return prefix_; }

 private:
  std::string linePrefix() const;

  std::string prefix_;
  const std::atomic<bool>& active_;
  LogRing& ring_;
  const UpdateFn& update_;
  Mutex mutex_;
};

// The seven subsystem loggers. `switches` and `update` must outlive this object.
class Logging {
 public:
  Logging(const LogSwitches& switches, const UpdateFn& update);

  LogRing ring;
  Logger guiLogger;
  Logger isbnLookupLogger;
  Logger networkingLogger;
  Logger protocolLogger;
  Logger searchLogger;
  Logger settingsLogger;
  Logger transactionsLogger;

  std::string logEntryAt(int offset) const { return ring.logEntryAt(offset); }
  // Prints the ring to standard output; the last step of shutdown.
  void stopLogger() const { ring.print(stdout); }
};

}  // namespace varbo
