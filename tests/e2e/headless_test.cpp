#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_modes.h"
#include "process.h"
#include "util/instance_lock.h"

namespace varbo::test {
namespace {

using namespace std::chrono_literals;

class Headless : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varbo-e2e-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The lock is taken once start-up has read the settings' paths; probing it tells when the
  // program is up without sleeping for a guessed time.
  bool waitUntilLocked(Process& p) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(dir + "/varbo/lock") && !InstanceLock::acquire(dir + "/varbo/lock")) return true;
      if (::kill(p.pid(), 0) != 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Discovery stays off the machine's real interfaces; the node listens on loopback only.
  std::map<std::string, std::string> env() {
    return {{"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
  }
  std::string dir;

  // This computer as a member of the known-answer collection: its root key, and the admin's key
  // pair (the private key is the seed followed by the public key).
  void joinKnownAnswerCollection() {
    const std::string admin = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
    std::string seed;
    for (int i = 0; i < 32; ++i) seed += "02";
    std::filesystem::create_directories(dir + "/varbo");
    std::ofstream(dir + "/varbo/settings") << "public-key=" << admin << "\nprivate-key=" << seed << admin
                                           << "\nroot-key=8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c\n";
  }
  static std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VARBO_FIXTURES_DIR) + "/ledger-kat/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string ledgerFile() const { return dir + "/varbo/transactions"; }
  std::string readLedger(const std::string& name = "transactions") const {
    std::ifstream in(dir + "/varbo/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeLedger(const std::string& text) { std::ofstream(ledgerFile(), std::ios::binary | std::ios::trunc) << text; }
  // Runs a node until its ledger file reads `expected` (or 20 s pass), then stops it with SIGTERM.
  std::unique_ptr<Process> runUntilLedgerIs(const std::string& expected) {
    auto p = std::make_unique<Process>(std::vector<std::string>{VARBO_BINARY, "--headless"}, env());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (readLedger() != expected && std::chrono::steady_clock::now() < deadline && ::kill(p->pid(), 0) == 0) {
      std::this_thread::sleep_for(20ms);
    }
    p->signal(SIGTERM);
    return p;
  }
};

TEST_F(Headless, RunsUntilSigtermThenPrintsTheRing) {
  for (int sig : {SIGTERM, SIGINT}) {
    Process p({VARBO_BINARY, "--headless"}, env());
    ASSERT_TRUE(waitUntilLocked(p)) << p.err();
    p.signal(sig);
    ASSERT_EQ(p.wait(), 0) << p.err();
    std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[SETTINGS\] Initialized setting paths\n)");
    EXPECT_TRUE(std::regex_search(p.out(), line)) << p.out();
    EXPECT_NE(p.out().find("[SETTINGS] Using VARBO_DIR of " + dir + "\n"), std::string::npos);
  }
}

TEST_F(Headless, VerboseMirrorsLinesToStandardErrorAsTheyHappen) {
  Process p({VARBO_BINARY, "--headless", "--verbose"}, env());
  ASSERT_TRUE(waitUntilLocked(p));
  // Written before the stop signal: the mirror does not wait for shutdown.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (p.peekErr().find("[SETTINGS] Initialized setting paths\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(p.peekErr().find("[SETTINGS] Initialized setting paths\n"), std::string::npos);
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find("[SETTINGS] Initialized setting paths\n"), std::string::npos);
}

TEST_F(Headless, SecondProcessOnTheSameFilesStops) {
  Process first({VARBO_BINARY, "--headless"}, env());
  ASSERT_TRUE(waitUntilLocked(first));
  std::string out, err;
  EXPECT_EQ(runToEnd({VARBO_BINARY, "--headless"}, env(), &out, &err), 2);
  EXPECT_NE(err.find("already running"), std::string::npos) << err;
  EXPECT_EQ(out, "");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Headless, BadSettingsFileStopsWithItsTextAndStatus2) {
  std::filesystem::create_directories(dir + "/varbo");
  const std::pair<std::string, std::string> cases[] = {
      {"root-key=abc\n", "root-key has bad key length.\n"},
      {"log-gui=True\n", "True is not true/false\n"},
      {"oops\n", "Bad settings line `oops`\n"},
      {"", "One of public-key, private-key, root-key is unset.\n"},
  };
  for (const auto& [text, error] : cases) {
    std::ofstream(dir + "/varbo/settings", std::ios::trunc) << text;
    std::string out, err;
    EXPECT_EQ(runToEnd({VARBO_BINARY, "--headless"}, env(), &out, &err), 2) << text;
    EXPECT_EQ(err, error);
    EXPECT_EQ(out, "") << "no ring is printed after a fatal stop";
  }
}

TEST_F(Headless, VersionAndHelp) {
  std::string out;
  EXPECT_EQ(runToEnd({VARBO_BINARY, "--version"}, env(), &out), 0);
  EXPECT_EQ(out, "2.0\n");
  EXPECT_EQ(runToEnd({VARBO_BINARY, "--help"}, env(), &out), 0);
  EXPECT_NE(out.find("--headless"), std::string::npos);
  std::string err;
  EXPECT_EQ(runToEnd({VARBO_BINARY, "--bogus"}, env(), &out, &err), 2);
  EXPECT_NE(err.find("--bogus"), std::string::npos);
}

static size_t signatureLines(const std::string& ledger) {
  size_t count = ledger.starts_with("S ") ? 1 : 0;
  for (size_t at = ledger.find("\nS "); at != std::string::npos; at = ledger.find("\nS ", at + 1)) ++count;
  return count;
}

// A ledger file holding one transaction twice in a row (as a peer's repeat used to leave it) is
// evaluated as the independent implementation evaluates the distinct transactions.
TEST_F(Headless, TransactionRepeatedInTheLedgerFileIsKeptOnce) {
  joinKnownAnswerCollection();
  std::string input = fixture("input-transactions");
  size_t firstEnd = input.find('\n', input.find("\nS ") + 1) + 1;
  writeLedger(input.substr(0, firstEnd) + input);
  const std::string expected = fixture("expected-transactions");
  auto node = runUntilLedgerIs(expected);
  ASSERT_EQ(node->wait(), 0) << node->err();
  EXPECT_EQ(readLedger(), expected);
  EXPECT_EQ(signatureLines(readLedger()), 14u);
  std::string version = fixture("expected-version.txt").substr(0, 64);
  EXPECT_NE(node->out().find("Applying 18 transactions\n"), std::string::npos) << node->out();
  EXPECT_NE(node->out().find("[TRANSACTIONS] Wrote " + version + " cache in "), std::string::npos) << node->out();
}

// A crash during an append leaves a cut last entry. The next start keeps the complete entries and
// moves the cut bytes beside the ledger, never over an earlier such file; damage elsewhere stops.
TEST_F(Headless, CutLastEntryIsSetAsideAndTheNodeStarts) {
  joinKnownAnswerCollection();
  const std::string expected = fixture("expected-transactions");
  const std::string input = fixture("input-transactions");
  const std::string cuts[] = {input.substr(0, 150), input.substr(0, input.find("\nS ") + 50)};
  for (size_t i = 0; i < std::size(cuts); ++i) {
    writeLedger(expected + cuts[i]);
    auto node = runUntilLedgerIs(expected);
    ASSERT_EQ(node->wait(), 0) << node->err();
    std::string aside = "transactions.unfinished" + (i == 0 ? std::string() : "." + std::to_string(i));
    EXPECT_EQ(readLedger(), expected);
    EXPECT_EQ(readLedger(aside), cuts[i]);
    EXPECT_EQ(std::filesystem::status(dir + "/varbo/" + aside).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(node->out().find("[TRANSACTIONS] Moved an unfinished last entry of " + std::to_string(cuts[i].size()) +
                               " bytes from " + ledgerFile() + " to " + dir + "/varbo/" + aside + "\n"),
              std::string::npos)
        << node->out();
    EXPECT_NE(node->out().find("[TRANSACTIONS] Wrote " + fixture("expected-version.txt").substr(0, 64)),
              std::string::npos);
  }
  EXPECT_EQ(readLedger("transactions.unfinished"), cuts[0]);

  // A cut inside the file, with complete entries after it, is damage: the start stops as before.
  std::string damaged = cuts[0] + "\n" + expected;
  writeLedger(damaged);
  std::string out, err;
  EXPECT_EQ(runToEnd({VARBO_BINARY, "--headless"}, env(), &out, &err), 2);
  EXPECT_EQ(err, "Public key is of invalid size.\n");
  EXPECT_EQ(readLedger(), damaged);
  EXPECT_FALSE(std::filesystem::exists(dir + "/varbo/transactions.unfinished.2"));
}

// A ledger that cannot be read stops the start in either mode with its text and status 2, and
// nothing of the shutdown runs. The window's stop also comes after the program's threads have
// ended: under ThreadSanitizer an exit that leaves one unjoined adds a report after the stop's text.
TEST_F(Headless, DamagedLedgerStopsEitherModeAfterItsThreadsHaveEnded) {
  joinKnownAnswerCollection();
  const std::string damaged = fixture("input-transactions").substr(0, 150) + "\n" + fixture("expected-transactions");
  for (const NodeMode& mode : nodeModes()) {
    SCOPED_TRACE(mode.name);
    writeLedger(damaged);
    auto vars = env();
    vars.insert(mode.env.begin(), mode.env.end());
    // Qt's own runtime folder, which it would otherwise warn about.
    vars["XDG_RUNTIME_DIR"] = dir;
    Process p(mode.argv, vars);
    ASSERT_EQ(p.wait(), 2) << p.err();
    // Qt may warn about its platform first; the stop's text is the last thing written.
    EXPECT_TRUE(p.err().ends_with("Public key is of invalid size.\n")) << p.err();
    EXPECT_EQ(p.out(), "") << "no ring is printed after a fatal stop";
    EXPECT_FALSE(std::filesystem::exists(dir + "/varbo/state")) << "the state cache is not written";
    EXPECT_FALSE(std::filesystem::exists(dir + "/varbo/window")) << "nor the window's layout";
    EXPECT_EQ(readLedger(), damaged);
  }
}

}  // namespace
}  // namespace varbo::test
