// Stop signals and broken output pipes, on the real binary: a stop signal at any moment of start-up
// (also while a large ledger file is being read) ends the window and the headless node by the
// normal shutdown with status 0; a command ends at once, by the signal (status 130 or 143 in a
// shell), with its change made whole or not at all; a reader of standard output or error that has
// gone away never kills the process.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "node_modes.h"
#include "process.h"
#include "util/instance_lock.h"

namespace varbo::test {
namespace {

using namespace std::chrono_literals;

// Far beyond what a loaded machine needs to read the ledger below and shut down; only "it ended".
constexpr auto ENDS_WITHIN = 180s;
constexpr int BOOKS = 2000;

class Signals : public testing::Test {
 protected:
  // One collection with a ledger of a few thousand transactions, shared by the tests.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/varbo-signals-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::string out, err;
    ASSERT_EQ(runToEnd({VARBO_BINARY, "found"}, env(), &out, &err), 0) << err;
    std::ofstream csv(dir_ + "/books.csv");
    csv << "Title,Author\n";
    for (int i = 0; i < BOOKS; ++i) csv << "Book " << i << ",Author " << i << "\n";
    csv.close();
    ASSERT_EQ(runToEnd({VARBO_BINARY, "import", dir_ + "/books.csv"}, env(), &out, &err), 0) << err;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::map<std::string, std::string> env() {
    return {{"VARBO_DIR", dir_}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
  }
  // Without the state cache the whole ledger file is checked again at start: the slowest read.
  static void dropStateCache() { std::filesystem::remove(dir_ + "/varbo/state"); }

  bool waitUntilLocked(Process& p) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!InstanceLock::acquire(dir_ + "/varbo/lock")) return true;
      if (::kill(p.pid(), 0) != 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string dir_;
};

std::string Signals::dir_;

TEST_F(Signals, StopSignalAtAnyMomentOfStartUpEndsByTheNormalShutdown) {
  for (const NodeMode& mode : nodeModes()) {
    for (auto delay : {0ms, 10ms, 50ms, 200ms}) {
      SCOPED_TRACE(std::string(mode.name) + " after " + std::to_string(delay.count()) + " ms");
      dropStateCache();
      auto vars = env();
      vars.insert(mode.env.begin(), mode.env.end());
      // Sent before the program runs, a signal would end the process by its default action, which
      // no program can prevent; blocked until then, it reaches the program as at any later moment.
      Process p(mode.argv, vars, true);
      std::this_thread::sleep_for(delay);
      p.signal(SIGTERM);
      ASSERT_EQ(p.wait(ENDS_WITHIN), 0) << p.err();
      // The ring is printed last, after the rest of the shutdown.
      EXPECT_NE(p.out().find("[SETTINGS] Initialized setting paths\n"), std::string::npos) << p.out();
    }
  }
}

TEST_F(Signals, ClosedStandardOutputLeavesStatus0) {
  // As `varbo --headless | true`: the ring is printed at shutdown into a pipe nobody reads.
  Process p({VARBO_BINARY, "--headless"}, env());
  p.closeOut();
  ASSERT_TRUE(waitUntilLocked(p)) << p.peekErr();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(ENDS_WITHIN), 0) << p.err();
}

TEST_F(Signals, VerboseWithClosedStandardErrorKeepsRunning) {
  Process p({VARBO_BINARY, "--headless", "--verbose"}, env());
  p.closeErr();
  // The settings are logged (and mirrored) before the lock is taken.
  ASSERT_TRUE(waitUntilLocked(p));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(p.pid(), 0), 0) << "the process ended";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(ENDS_WITHIN), 0);
  EXPECT_NE(p.out().find("[SETTINGS] Initialized setting paths\n"), std::string::npos);
}


struct StopCase {
  int signal;
  int status;
};
constexpr StopCase STOP_CASES[] = {{SIGINT, 130}, {SIGTERM, 143}};

// A book service that takes the connection and never says a word: the lookup waits on the network
// (for half a minute, left alone) until the signal.
TEST_F(Signals, LookupEndsAtAStopSignal) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string service = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  for (const StopCase& c : STOP_CASES) {
    SCOPED_TRACE(c.signal);
    Process p({VARBO_BINARY, "lookup", "9783100483516"},
              {{"VARBO_DIR", dir_}, {"VARBO_BOOKS_API", service}, {"no_proxy", "127.0.0.1"}});
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 60000), 1) << "the lookup never connected: " << p.peekErr();
    int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    p.signal(c.signal);
    EXPECT_EQ(p.wait(ENDS_WITHIN), c.status) << p.err();
    EXPECT_EQ(p.out(), "");
    ::close(connection);
  }
  ::close(listener);
}

// An import stopped while it prepares its changes stores none of them; one stopped while it saves
// them finishes first. Either way it ends by the signal, and leaves no half-written file behind.
TEST_F(Signals, ImportStoppedMidwayStoresAllOrNothing) {
  constexpr int ROWS = 30000;
  char pattern[] = "/tmp/varbo-signals-import-XXXXXX";
  const std::string own = ::mkdtemp(pattern);
  const std::map<std::string, std::string> vars = {{"VARBO_DIR", own}};
  std::string out, err;
  ASSERT_EQ(runToEnd({VARBO_BINARY, "found"}, vars, &out, &err), 0) << err;
  {
    std::ofstream csv(own + "/many.csv");
    csv << "Title,Author,Year\n";
    for (int i = 0; i < ROWS; ++i) csv << "Title " << i << ",Author " << i % 97 << "," << 1900 + i % 120 << "\n";
  }
  auto books = [&] {
    std::string shown;
    runToEnd({VARBO_BINARY, "info"}, vars, &shown);
    auto at = shown.find("\nBooks: ");
    return at == std::string::npos ? std::string("?") : shown.substr(at + 8, shown.find('\n', at + 1) - at - 8);
  };
  for (const StopCase& c : STOP_CASES) {
    SCOPED_TRACE(c.signal);
    Process p({VARBO_BINARY, "import", own + "/many.csv"}, vars);
    // Progress shows once the import has run for a second, while it signs its changes.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (p.peekErr().find("Importing") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(p.peekErr().find("Importing"), std::string::npos) << "no progress within a minute";
    p.signal(c.signal);
    EXPECT_EQ(p.wait(ENDS_WITHIN), c.status) << p.err();
    std::string count = books();
    EXPECT_TRUE(count == "0" || count == std::to_string(ROWS)) << count << " books stored";
    for (const auto& entry : std::filesystem::directory_iterator(own + "/varbo")) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    if (count != "0") break;
  }
  std::filesystem::remove_all(own);
}

}  // namespace
}  // namespace varbo::test
