#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varbo::test
