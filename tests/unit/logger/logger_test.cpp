/*
 * Checks the in-memory log: loggers format a message, split it into lines and put them in one
 * shared ring, whose index 1023 is the newest line and 0 the oldest. The fixture owns the switches
 * and the update callback that the loggers depend on, and counts announcements in place of real
 * handlers. Tests write through a logger, then read back by index, so the expected index follows
 * from how many lines were stored.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace varbo {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public testing::Test {
 protected:
  // Members are built in declaration order, so the counter, callback and switches must stay
  // declared above logging, which is constructed from them. The two switches turned on here are
  // the ones most tests write through.
  LoggerTest() : logging(switches, update) {
    switches.logSearch = true;
    switches.logTransactions = true;
  }
  // Announcements are counted synchronously; the real fan-out only starts handlers.
  std::atomic<int> announced{0};
  UpdateFn update = [this](SubsystemChange change) {
    EXPECT_EQ(change, SCLog);
    ++announced;
  };
  LogSwitches switches;
  Logging logging;
};

TEST_F(LoggerTest, LineHasDateTimePrefixAndSpaceJoinedOperands) {
  logging.searchLogger.log("Setting query to:", std::string("tolkien"), 42, 1500ms, Error("Bad thing."));
  std::string line = logging.logEntryAt(1023);
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[SEARCH\] Setting query to: tolkien 42 1\.5s Bad thing\.\n)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_EQ(announced.load(), 1);
}

TEST_F(LoggerTest, PrefixesOfTheSevenLoggers) {
  std::vector<std::string> prefixes;
  for (Logger* l : {&logging.guiLogger, &logging.isbnLookupLogger, &logging.networkingLogger, &logging.protocolLogger,
                    &logging.searchLogger, &logging.settingsLogger, &logging.transactionsLogger}) {
    prefixes.push_back(l->prefix());
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"[GUI] ", "[ISBN LOOKUP] ", "[NETWORKING] ", "[PROTOCOL] ",
                                                "[SEARCH] ", "[SETTINGS] ", "[TRANSACTIONS] "}));
}

TEST_F(LoggerTest, SwitchIsReadAtEveryWrite) {
  Logger& log = logging.protocolLogger;
  // A switched-off logger still reports the full length, here 4 for "off" plus its newline, but
  // stores and announces nothing.
  EXPECT_EQ(log.write("off\n"), 4u);
  EXPECT_EQ(logging.logEntryAt(1023), "");
  EXPECT_EQ(announced.load(), 0);
  switches.logProtocol = true;
  log.log("on");
  EXPECT_NE(logging.logEntryAt(1023).find("[PROTOCOL] on\n"), std::string::npos);
  switches.logProtocol = false;
  log.log("off again");
  EXPECT_EQ(logging.logEntryAt(1022), "");
  EXPECT_EQ(announced.load(), 1);
}

TEST_F(LoggerTest, MultiLineMessagesAndEmptyWrites) {
  Logger& log = logging.searchLogger;
  log.log("first\n\nsecond\nthird");
  // The date and prefix go on the first line only, and the blank line is dropped, so three lines
  // fill 1021 to 1023.
  EXPECT_NE(logging.logEntryAt(1021).find("[SEARCH] first\n"), std::string::npos);
  EXPECT_EQ(logging.logEntryAt(1022), "second\n");
  EXPECT_EQ(logging.logEntryAt(1023), "third\n");
  EXPECT_EQ(logging.logEntryAt(1020), "");
  // Nothing stored, still announced.
  EXPECT_EQ(log.write(""), 0u);
  EXPECT_EQ(log.write("\n\n"), 2u);
  EXPECT_EQ(logging.logEntryAt(1023), "third\n");
  EXPECT_EQ(announced.load(), 3);
}

TEST_F(LoggerTest, RingKeepsTheLast1024Lines) {
  Logger& log = logging.transactionsLogger;
  for (int i = 1; i <= 1025; ++i) log.write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(logging.logEntryAt(0), "line 2\n");
  EXPECT_EQ(logging.logEntryAt(1023), "line 1025\n");
  EXPECT_EQ(logging.logEntryAt(1024), logging.logEntryAt(0));
  // A message of more than 1024 lines leaves only its last 1024.
  std::string big;
  for (int i = 0; i < 1100; ++i) big += "m" + std::to_string(i) + "\n";
  log.write(big);
  // 1100 - 1024 = 76, so m0 to m75 are gone.
  EXPECT_EQ(logging.logEntryAt(0), "m76\n");
  EXPECT_EQ(logging.logEntryAt(1023), "m1099\n");
}

TEST_F(LoggerTest, FewLinesSitAtTheNewestEnd) {
  for (int i = 0; i < 3; ++i) logging.searchLogger.write("l" + std::to_string(i) + "\n");
  EXPECT_EQ(logging.logEntryAt(1020), "");
  EXPECT_EQ(logging.logEntryAt(1021), "l0\n");
  EXPECT_EQ(logging.logEntryAt(1023), "l2\n");
}

TEST_F(LoggerTest, PrintWritesStoredLinesOldestFirst) {
  for (int i = 0; i < 3; ++i) logging.searchLogger.write("p" + std::to_string(i) + "\n");
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  logging.ring.print(out);
  // The buffer and size are only dependable after a flush or close, and the buffer must then be
  // freed by the caller.
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, size), "p0\np1\np2\n");
  std::free(buffer);
}

TEST_F(LoggerTest, LinesOfConcurrentLoggersNeverInterleave) {
  std::vector<std::thread> threads;
  for (Logger* l : {&logging.searchLogger, &logging.transactionsLogger}) {
    threads.emplace_back([l] {
      for (int i = 0; i < 300; ++i) l->log("message", i, "of", l->prefix());
    });
  }
  for (auto& t : threads) t.join();
  // The \1 demands that the prefix ending a line equal the one that opened it, so text mixed from
  // two loggers fails.
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\[\w+\] )message \d+ of \1\n)");
  // Two threads with 300 one-line messages each fill the newest 600 entries, 424 to 1023.
  for (int i = 1024 - 600; i < 1024; ++i) {
    std::string line = logging.logEntryAt(i);
    EXPECT_TRUE(std::regex_match(line, form)) << line;
  }
}

}  // namespace
}  // namespace varbo
