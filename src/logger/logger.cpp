/*
 * Takes finished log text into the shared ring and reads it back out. Logger::write() checks the
 * switch, stores the text and then announces the change, after the ring's lock is released.
 * logBufferStart is both the next slot to write and the oldest entry, so readers start from it.
 */
#include "logger/logger.h"

#include <ctime>

namespace varbo {

void LogRing::store(std::string_view text) {
  LockGuard lock(logBufferLock);
  size_t start = 0;
  // Each pass moves start beyond a newline or the end, so the loop also ends for text closing in
  // '\n'. "a\n\nb" fills two slots.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      std::string& slot = logBuffer[static_cast<size_t>(logBufferStart)];
      slot.assign(text.substr(start, end - start));
      slot += '\n';
      if (mirror_) {
        std::fwrite(slot.data(), 1, slot.size(), mirror_);
        std::fflush(mirror_);
      }
      logBufferStart = (logBufferStart + 1) % logEntriesKept;
    }
    start = end + 1;
  }
}

std::string LogRing::logEntryAt(int offset) const {
  LockGuard lock(logBufferLock);
  // The second modulo wraps negative offsets: with logBufferStart at 0, offset -1 gives slot 1023,
  // the newest entry.
  int slot = ((offset + logBufferStart) % logEntriesKept + logEntriesKept) % logEntriesKept;
  return logBuffer[static_cast<size_t>(slot)];
}

void LogRing::print(std::FILE* out) const {
  LockGuard lock(logBufferLock);
  for (int i = 0; i < logEntriesKept; ++i) {
    const std::string& line = logBuffer[static_cast<size_t>((logBufferStart + i) % logEntriesKept)];
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fflush(out);
}

size_t Logger::write(std::string_view text) {
  if (!active_.load(std::memory_order_relaxed)) return text.size();
  ring_.store(text);
  // log() holds the logger's mutex here, so the update function runs under it.
  if (update_) update_(SCLog);
  return text.size();
}

std::string Logger::linePrefix() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The re-entrant form is needed because loggers with different mutexes may format at once.
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp, n) + prefix_;
}

// The loggers keep references to ring, which is declared before them and so is built first and
// destroyed last.
Logging::Logging(const LogSwitches& switches, const UpdateFn& update)
    : guiLogger("[GUI] ", switches.logGUI, ring, update),
      isbnLookupLogger("[ISBN LOOKUP] ", switches.logIsbnLookup, ring, update),
      networkingLogger("[NETWORKING] ", switches.logNetworking, ring, update),
      protocolLogger("[PROTOCOL] ", switches.logProtocol, ring, update),
      searchLogger("[SEARCH] ", switches.logSearch, ring, update),
      settingsLogger("[SETTINGS] ", switches.logSettings, ring, update),
      transactionsLogger("[TRANSACTIONS] ", switches.logTransactions, ring, update) {}

}  // namespace varbo
