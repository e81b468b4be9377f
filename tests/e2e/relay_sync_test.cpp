// Two real headless nodes that know each other only through a circuit relay (a js-libp2p relay on
// loopback, from tests/interop): each keeps a reservation there (VARBO_RELAYS), the founding node is
// given the joined node's relayed address, and the catalogue reaches the joined node.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "tests/interop/node_peer.h"

namespace varbo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs two nodes that can meet only through a relay and checks that the founding node's ledger
// version and book arrive at the other. The members `relays` and `peers` steer this: env() reads
// them at each call, so a process sees only what was set before it started. The test therefore
// starts the relay first, then node b, takes b's relayed address from its log, and only then
// starts node a with that address as its peer.
class RelayedNodes : public testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves both directory names empty, and TearDown still runs after it, hence its checks
    // for empty names and unset nodes.
    if (!std::filesystem::exists(std::filesystem::path(VARBO_INTEROP_DIR) / "node_modules")) {
      GTEST_SKIP() << "js-libp2p is not installed: run `npm ci` in tests/interop (scripts/test does).";
    }
    for (std::string* d : {&dirA, &dirB}) {
      char pattern[] = "/tmp/varbo-relay-XXXXXX";
      *d = ::mkdtemp(pattern);
    }
  }
  void TearDown() override {
    // Each node is waited for before the directories go, so none is still writing its files while
    // they are removed.
    for (auto* p : {&nodeA, &nodeB}) {
      if (*p) {
        (*p)->signal(SIGTERM);
        (*p)->wait();
      }
    }
    if (!dirA.empty()) std::filesystem::remove_all(dirA);
    if (!dirB.empty()) std::filesystem::remove_all(dirB);
  }

  std::map<std::string, std::string> env(const std::string& dir) const {
    std::map<std::string, std::string> e{{"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
    if (!relays.empty()) e["VARBO_RELAYS"] = relays;
    if (!peers.empty()) e["VARBO_PEERS"] = peers;
    return e;
  }
  std::string run(std::vector<std::string> args, const std::string& dir) {
    args.insert(args.begin(), VARBO_BINARY);
    std::string out, err;
    EXPECT_EQ(runToEnd(args, env(dir), &out, &err), 0) << err;
    return out;
  }
  // Returns the text after "label: " on the first matching line of `varbo info`, or an empty
  // string if no line has that label.
  std::string info(const std::string& label, const std::string& dir) {
    std::istringstream lines(run({"info"}, dir));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
    }
    return {};
  }
  // The rest of the first log line that starts with `mark`, once the node has logged it.
  static std::string waitForLine(Process& node, const std::string& mark, std::chrono::seconds limit = 120s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::string& err = node.peekErr();
      if (size_t at = err.find(mark); at != std::string::npos) {
        // The log is read while the node writes it, so the mark may be there before the rest of
        // its line. Without the newline the search is repeated, and a cut-off address is never
        // returned.
        if (size_t end = err.find('\n', at); end != std::string::npos) return err.substr(at + mark.size(), end - at - mark.size());
      }
      if (::kill(node.pid(), 0) != 0) break;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::string dirA, dirB, relays, peers;
  std::unique_ptr<Process> nodeA, nodeB;
};

TEST_F(RelayedNodes, CatalogueSyncsThroughTheRelay) {
  p2p::testing::NodePeer relay(VARBO_INTEROP_DIR, {"relay", "noise"});
  auto ready = relay.readLine();
  ASSERT_TRUE(ready && ready->starts_with("READY ")) << (ready ? *ready : "no output");
  // The line is "READY", the relay's id and its address, separated by blanks. For "READY abc
  // /ip4/x" the second blank is at 9: the id is the 3 characters from 6, the address starts at 10.
  std::string relayId = ready->substr(6, ready->find(' ', 6) - 6);
  relays = ready->substr(ready->find(' ', 6) + 1);

  // Each step needs the one before: b joins with the root key that founding created, and a can add
  // b only once b has a public key. The version is read after the last edit, so it is the one b
  // must reach.
  run({"found"}, dirA);
  run({"join", info("Root key (hex)", dirA)}, dirB);
  run({"user", "add", info("Public key (hex)", dirB), "--user"}, dirA);
  run({"book", "add", "--title", "Dune", "--author", "Frank Herbert"}, dirA);
  std::string version = info("Ledger version", dirA);
  ASSERT_EQ(info("Ledger version", dirB), "none");

  // b, joined and empty, waits behind the relay; a reaches b only at b's relayed address.
  nodeB = std::make_unique<Process>(std::vector<std::string>{VARBO_BINARY, "--headless", "--verbose"}, env(dirB));
  // Until the reservation is logged, b has no address that a could be given.
  std::string reserved = waitForLine(*nodeB, "[NETWORKING] Reserved a slot on relay " + relayId + ": reachable at ");
  ASSERT_FALSE(reserved.empty()) << nodeB->peekErr();
  std::string circuitB = reserved.substr(0, reserved.size() - 1);  // without the full stop
  ASSERT_NE(circuitB.find("/p2p-circuit/p2p/"), std::string::npos) << circuitB;
  peers = circuitB;
  nodeA = std::make_unique<Process>(std::vector<std::string>{VARBO_BINARY, "--headless", "--verbose"}, env(dirA));
  auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline && info("Ledger version", dirB) != version) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(info("Ledger version", dirB), version) << nodeA->peekErr() << nodeB->peekErr();
  // The last /p2p/ precedes b's own id; an earlier one can belong to the relay. An address ending
  // in "/p2p-circuit/p2p/B" gives the id "B", and the log line must then name the part up to
  // "/p2p-circuit", which shows that a's connection ran through the relay.
  std::string bId = circuitB.substr(circuitB.rfind("/p2p/") + 5);
  std::string connected = waitForLine(*nodeA, "[NETWORKING] Connected to " + bId + " at ", 5s);
  EXPECT_EQ(connected, circuitB.substr(0, circuitB.rfind("/p2p/")) + ".") << nodeA->peekErr();
  EXPECT_NE(run({"books"}, dirB).find("\tDune\tFrank Herbert"), std::string::npos);
}

}  // namespace
}  // namespace varbo::test
