// Two real headless nodes on loopback, peers given explicitly (no multicast): a collection founded
// on one and joined on the other through the command line, and edits that reach the other node.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"

namespace varbo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TwoNodes : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string* d : {&dirA, &dirB}) {
      char pattern[] = "/tmp/varbo-sync-XXXXXX";
      *d = ::mkdtemp(pattern);
    }
  }
  void TearDown() override {
    for (auto* p : {&nodeA, &nodeB}) {
      if (*p) {
        (*p)->signal(SIGTERM);
        (*p)->wait();
      }
    }
    std::filesystem::remove_all(dirA);
    std::filesystem::remove_all(dirB);
  }

  static std::map<std::string, std::string> env(const std::string& dir, const std::string& peers = "") {
    std::map<std::string, std::string> e{
        {"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
    if (!peers.empty()) e["VARBO_PEERS"] = peers;
    return e;
  }
  std::string run(std::vector<std::string> args, const std::string& dir, int expectStatus = 0) {
    args.insert(args.begin(), VARBO_BINARY);
    std::string out, err;
    EXPECT_EQ(runToEnd(args, env(dir), &out, &err), expectStatus) << err;
    return out;
  }
  std::string info(const std::string& label, const std::string& dir) {
    std::istringstream lines(run({"info"}, dir));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
    }
    return {};
  }

  // Starts a node and returns the address another node dials it at, read from its log as it runs.
  std::string startNode(std::unique_ptr<Process>& node, const std::string& dir, const std::string& peers = "") {
    std::vector<std::string> argv{VARBO_BINARY, "--headless", "--verbose"};
    node = std::make_unique<Process>(argv, env(dir, peers));
    auto deadline = Clock::now() + 30s;
    const std::string idMark = "[NETWORKING] Initialized, my identity is ";
    const std::string addrMark = "[NETWORKING] Listening on ";
    while (Clock::now() < deadline) {
      const std::string& err = node->peekErr();
      size_t id = err.find(idMark), addr = err.find(addrMark);
      if (id != std::string::npos && addr != std::string::npos && err.find('\n', addr) != std::string::npos) {
        std::string peerId = err.substr(id + idMark.size(), err.find('\n', id) - id - idMark.size());
        std::string listen = err.substr(addr + addrMark.size(), err.find('\n', addr) - addr - addrMark.size());
        return listen.substr(0, listen.find(' ')) + "/p2p/" + peerId;
      }
      if (::kill(node->pid(), 0) != 0) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the node did not come up: " << node->peekErr();
    return {};
  }
  void stopNode(std::unique_ptr<Process>& node) {
    node->signal(SIGTERM);
    EXPECT_EQ(node->wait(), 0) << node->err();
    node.reset();
  }
  // Waits until both ledger files (which the nodes rewrite on every change) hold the same version.
  bool versionsMeet(const std::string& want = "", std::chrono::seconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::string a = info("Ledger version", dirA), b = info("Ledger version", dirB);
      if (a == b && a != "none" && (want.empty() || a == want)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string dirA, dirB;
  std::unique_ptr<Process> nodeA, nodeB;
};

TEST_F(TwoNodes, FoundJoinAndEditsReachTheOtherNode) {
  run({"found"}, dirA);
  std::string root = info("Root key (hex)", dirA);
  run({"join", root}, dirB);
  run({"user", "add", info("Public key (hex)", dirB), "--user"}, dirA);
  std::string foundedVersion = info("Ledger version", dirA);
  ASSERT_EQ(info("Ledger version", dirB), "none");

  // b, joined and empty, waits; a starts, reads its ledger and syncs with the peer it was given.
  std::string addrB = startNode(nodeB, dirB);
  ASSERT_FALSE(addrB.empty());
  auto started = Clock::now();
  std::string addrA = startNode(nodeA, dirA, addrB);
  ASSERT_TRUE(versionsMeet(foundedVersion)) << nodeA->peekErr() << nodeB->peekErr();
  std::printf("founded ledger reached the joined node %.2f s after the founding node's start\n",
              std::chrono::duration<double>(Clock::now() - started).count());

  // An edit on b, made while b is stopped, goes out when b comes back and finds a.
  stopNode(nodeB);
  std::string id = run({"book", "add", "--title", "Dune", "--author", "Frank Herbert"}, dirB);
  id = id.substr(0, id.find('\n'));
  std::string edited = info("Ledger version", dirB);
  ASSERT_NE(edited, foundedVersion);
  started = Clock::now();
  addrB = startNode(nodeB, dirB, addrA);
  ASSERT_TRUE(versionsMeet(edited)) << nodeA->peekErr() << nodeB->peekErr();
  std::printf("an edit reached the other node %.2f s after the editing node's start\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  EXPECT_NE(run({"books"}, dirA).find(id + "\tDune\tFrank Herbert"), std::string::npos);

  stopNode(nodeA);
  stopNode(nodeB);
  EXPECT_EQ(info("Ledger version", dirA), info("Ledger version", dirB));
  EXPECT_EQ(run({"books"}, dirA), run({"books"}, dirB));
}

// A computer that has just joined, with nothing in its ledger, fetches the catalogue from the peer
// it was given, though that peer does not know of it.
TEST_F(TwoNodes, JoinedNodeFetchesTheCatalogueFromItsConfiguredPeer) {
  run({"found"}, dirA);
  run({"book", "add", "--title", "Dune"}, dirA);
  run({"join", info("Root key (hex)", dirA)}, dirB);
  run({"user", "add", info("Public key (hex)", dirB), "--user"}, dirA);
  std::string version = info("Ledger version", dirA);
  std::string addrA = startNode(nodeA, dirA);
  ASSERT_FALSE(addrA.empty());
  startNode(nodeB, dirB, addrA);
  ASSERT_TRUE(versionsMeet(version)) << nodeA->peekErr() << nodeB->peekErr();
  stopNode(nodeB);
  EXPECT_NE(run({"books"}, dirB).find("\tDune\t"), std::string::npos);
}

// A loopback port that was free a moment ago, so a restarted node is found where it was.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A node killed with SIGKILL at random moments while syncs rewrite and append its ledger file always
// starts again and reaches the other node's version on its own. Each round both computers make an
// edit while the killed node is down, in a random order, so the arriving transactions land before
// (a rewrite) or after (an append) its own. The first kill comes while the joined node evaluates
// the first catalogue it receives, so it starts again with an empty ledger, knowing the other node
// only by the address it was given (the other node knows none of its new identity). VARBO_SOAK sets
// the number of kills (10 by default).
TEST_F(TwoNodes, NodeKilledDuringSyncWritesStartsAndCatchesUp) {
  const char* soak = std::getenv("VARBO_SOAK");
  const int kills = soak ? std::max(1, std::atoi(soak)) : 10;
  run({"found"}, dirA);
  run({"join", info("Root key (hex)", dirA)}, dirB);
  run({"user", "add", info("Public key (hex)", dirB), "--user"}, dirA);
  {
    // Enough books that receiving and writing them takes a while.
    std::ofstream csv(dirA + "/books.csv");
    csv << "Title,Author\n";
    for (int i = 0; i < 1500; ++i) csv << "Title " << i << ",Author " << i % 31 << "\n";
  }
  run({"import", dirA + "/books.csv"}, dirA);
  const std::string listenA = "/ip4/127.0.0.1/tcp/" + std::to_string(freePort());
  const std::string listenB = "/ip4/127.0.0.1/tcp/" + std::to_string(freePort());
  auto start = [&](std::unique_ptr<Process>& node, const std::string& dir, const std::string& listen,
                   const std::string& peers) {
    auto e = env(dir, peers);
    e["VARBO_LISTEN"] = listen;
    node = std::make_unique<Process>(std::vector<std::string>{VARBO_BINARY, "--headless", "--verbose"}, e);
    auto deadline = Clock::now() + 30s;
    const std::string idMark = "[NETWORKING] Initialized, my identity is ";
    while (Clock::now() < deadline && ::kill(node->pid(), 0) == 0) {
      const std::string& err = node->peekErr();
      if (size_t id = err.find(idMark); id != std::string::npos && err.find('\n', id) != std::string::npos) {
        return listen + "/p2p/" + err.substr(id + idMark.size(), err.find('\n', id) - id - idMark.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the node did not come up: " << node->peekErr();
    return std::string();
  };
  std::mt19937 rng(static_cast<unsigned>(kills));
  int aside = 0, editsB = 0, emptyStarts = 0;
  // Until b has received its own rights once, its edits are refused; they are counted when kept.
  auto editB = [&](int k) {
    editsB += runToEnd({VARBO_BINARY, "book", "add", "--title", "B " + std::to_string(k)}, env(dirB)) == 0;
  };
  std::string addrA, addrB;
  auto started = Clock::now();
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    if (nodeA) stopNode(nodeA);
    bool bFirst = rng() % 2 == 0;
    if (bFirst) editB(k);
    run({"book", "add", "--title", "A " + std::to_string(k)}, dirA);
    if (!bFirst) editB(k);
    addrB = start(nodeB, dirB, listenB, addrA);
    ASSERT_FALSE(addrB.empty());
    // a's start evaluates its ledger and syncs with b.
    addrA = start(nodeA, dirA, listenA, addrB);
    ASSERT_FALSE(addrA.empty());
    const int pause = static_cast<int>(200 + rng() % 1200);
    if (k == 0) {
      auto deadline = Clock::now() + 60s;
      while (nodeB->peekErr().find("[TRANSACTIONS] Applying") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    nodeB->signal(SIGKILL);
    nodeB->wait();
    nodeB.reset();
    // The next start of the killed node must come up and catch up by its own pass, empty or not:
    // its network identity is new, and a has no address of it to dial.
    emptyStarts += std::filesystem::file_size(dirB + "/varbo/transactions") == 0;
    addrB = start(nodeB, dirB, listenB, addrA);
    ASSERT_FALSE(addrB.empty()) << "no start after kill " << k;
    ASSERT_TRUE(versionsMeet()) << nodeA->peekErr() << nodeB->peekErr();
    aside += nodeB->peekErr().find("Moved an unfinished last entry") != std::string::npos;
    stopNode(nodeB);
  }
  stopNode(nodeA);
  EXPECT_EQ(info("Ledger version", dirA), info("Ledger version", dirB));
  EXPECT_EQ(info("Books", dirB), std::to_string(1500 + kills + editsB));
  EXPECT_GT(editsB, 0);
  std::printf(
      "%d SIGKILLs during syncs, each followed by a start that reached equal versions on its own, in %.1f s; "
      "%d starts set a cut entry aside; %d started with an empty ledger\n",
      kills, std::chrono::duration<double>(Clock::now() - started).count(), aside, emptyStarts);
}

TEST_F(TwoNodes, MalformedPeerListStopsStartUp) {
  std::string out, err;
  EXPECT_EQ(runToEnd({VARBO_BINARY, "--headless"}, env(dirA, "/ip4/127.0.0.1/tcp/1"), &out, &err), 2);
  EXPECT_NE(err.find("has no /p2p/ part"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace varbo::test
