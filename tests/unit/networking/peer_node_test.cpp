// Peer nodes on loopback, each with its own settings, ledger and host, discovery off and peers
// handed over directly: passes, dispatch, the one-exchange-per-peer rule and convergence.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <future>
#include <random>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "networking/peer_node.h"
#include "networking/stream_adapter.h"
#include "protocol_test_support.h"
#include "transactions/ledger.h"
#include "util/duration.h"
#include "util/executor.h"

namespace varbo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto DEADLINE = 30s;

NetworkingOptions loopbackOptions() {
  NetworkingOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.discovery = false;
  options.catchUpWindow = 0ms;
  options.connectDeadline = 5s;
  options.streamOpenDeadline = 5s;
  options.idleLimit = TEST_IDLE_LIMIT;
  return options;
}

// Waits for `condition` with a deadline, looking again every few milliseconds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds within = DEADLINE) {
  auto deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Transaction signedAt(const KeyPair& key, std::string subject, std::string field, std::string value, int64_t time) {
  return signedTransaction(std::move(subject), std::move(field), std::move(value), key.publicKey, time,
                           key.privateKey);
}

// One computer: settings, loggers, ledger and peer node, with change handlers that run the
// networking handler on an executor as the program's update does.
struct Node {
  explicit Node(const KeyPair& root, KeyPair own = newKeyPair()) : keys(std::move(own)) {
    switches.logNetworking = true;
    switches.logProtocol = true;
    settings.setKeys(Keys{keys.publicKey, keys.privateKey, root.publicKey});
  }
  ~Node() {
    (void)peerNode.stopNetworking();
    executor.drain();
  }
  void start(NetworkingOptions options = loopbackOptions()) {
    auto status = peerNode.initNetworking(std::move(options));
    ASSERT_TRUE(status) << status.error().text();
  }
  p2p::PeerInfo info() const {
    p2p::PeerInfo info{*p2p::PeerId::parse(peerNode.peerIdText()), {}};
    for (const auto& text : peerNode.listenAddresses()) info.addrs.push_back(*p2p::Multiaddr::parse(text));
    return info;
  }
  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (int i = 0; i < logEntriesKept; ++i) n += logging.logEntryAt(i).find(text) != std::string::npos;
    return n;
  }
  std::string log() const {
    std::string all;
    for (int i = 0; i < logEntriesKept; ++i) all += logging.logEntryAt(i);
    return all;
  }
  std::string version() { return ledger.currentTransactionVersion(); }

  KeyPair keys;
  LogSwitches switches;
  Executor executor;
  std::atomic<bool> passes{true};
  UpdateFn update = [this](SubsystemChange change) {
    if (passes) executor.submit([this, change] { peerNode.updateNetworking(change); });
  };
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
  Ledger ledger{settings, logging.transactionsLogger, update};
  PeerNode peerNode{settings, ledger, logging.networkingLogger, logging.protocolLogger};
};

// A bare host that speaks "/varbo/1" as a stalled peer would: it takes streams and says nothing,
// holding them until released. For exchanges that stay running as long as a test needs.
struct StalledPeer {
  StalledPeer() {
    p2p::HostConfig config;
    config.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    config.identity = p2p::PrivateKey::generateEd25519();
    host = std::move(*p2p::Host::create(config));
    host->setStreamHandler(std::string(PROTOCOL_V1), [this](std::shared_ptr<p2p::Stream> s) {
      std::unique_lock lock(mutex);
      held.push_back(s);
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  }
  ~StalledPeer() {
    release();
    (void)host->close();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  size_t streams() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  p2p::PeerInfo info() const { return {host->peerId(), host->listenAddrs()}; }

  std::unique_ptr<p2p::Host> host;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<p2p::Stream>> held;
  bool released = false;
};

// Accepts TCP connections on loopback and never speaks: what a forged announcement can point a
// node at. Counts the connections held open at once, each until the dialler gives it up.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() { close(); }
  void close() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sockets_) s->close(ignored);
    });
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()); }
  // A peer with a fresh ID and `count` addresses, all here.
  p2p::PeerInfo forgedPeer(int count) const {
    p2p::PeerInfo info{p2p::PeerId::fromPublicKey(p2p::PrivateKey::generateEd25519().publicKey()), {}};
    for (int i = 0; i < count; ++i) info.addrs.push_back(*p2p::Multiaddr::parse(addr()));
    return info;
  }
  size_t accepted() const { return accepted_; }
  size_t mostAtOnce() const { return mostAtOnce_; }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
      if (error) return;
      auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      sockets_.push_back(held);
      ++accepted_;
      mostAtOnce_ = std::max(mostAtOnce_.load(), ++open_);
      auto byte = std::make_shared<uint8_t>();
      // The dialler's bytes are ignored; its end of the connection is what is waited for.
      auto drain = std::make_shared<std::function<void()>>();
      *drain = [this, held, byte, drain] {
        held->async_read_some(asio::buffer(byte.get(), 1), [this, drain](const asio::error_code& e, size_t) {
          if (e) {
            --open_;
            *drain = nullptr;
            return;
          }
          (*drain)();
        });
      };
      (*drain)();
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> mostAtOnce_{0};
  std::thread thread_;
};

// A loopback port in front of a node. Shut, it takes each connection and closes it at once, as a
// dialler sees a computer too busy to finish its handshake; open, it relays both ways.
class Gate {
 public:
  explicit Gate(const Node& behind) : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const std::string listen = behind.peerNode.listenAddresses().at(0);
    target_ = {asio::ip::make_address("127.0.0.1"),
               static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind('/') + 1)))};
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Gate() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sockets_) s->close(ignored);
    });
    thread_.join();
  }
  void open() { open_ = true; }
  // The node as discovery would report it, at the gate's address.
  p2p::PeerInfo peerBehind(const Node& behind) const {
    return {behind.info().id, {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" +
                                                      std::to_string(acceptor_.local_endpoint().port()))}};
  }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
      if (error) return;
      if (open_) {
        auto down = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        auto up = std::make_shared<asio::ip::tcp::socket>(io_);
        sockets_.insert(sockets_.end(), {down, up});
        up->async_connect(target_, [down, up](const asio::error_code& e) {
          if (e) return;
          relay(down, up);
          relay(up, down);
        });
      }
      accept();
    });
  }
  static void relay(const Socket& from, const Socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buffer), [from, to, buffer](const asio::error_code& e, size_t n) {
      asio::error_code ignored;
      if (e) {
        to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(*buffer, n), [from, to, buffer](const asio::error_code& e, size_t) {
        if (!e) relay(from, to);
      });
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint target_;
  std::vector<Socket> sockets_;
  std::atomic<bool> open_{false};
  std::thread thread_;
};

// An address where nothing listens: dialling it is refused at once.
std::string closedPortAddr() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "/ip4/127.0.0.1/tcp/" + std::to_string(probe.local_endpoint().port());
}

std::vector<Transaction> founding(const KeyPair& root, const std::vector<const Node*>& nodes) {
  std::vector<Transaction> out{signedAt(root, root.publicHex(), "", "au", 1000)};
  int64_t time = 1001;
  for (const Node* n : nodes) out.push_back(signedAt(root, n->keys.publicHex(), "", "au", time++));
  return out;
}

// Puts the nodes in the order of their peer IDs, the ring along which changes are passed on, and
// founds the collection on each, so that all agree from the start; returns the founded version.
std::string foundInRingOrder(const KeyPair& root, std::vector<std::unique_ptr<Node>>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& x, const auto& y) {
    return x->peerNode.peerIdText() < y->peerNode.peerIdText();
  });
  std::vector<const Node*> all;
  for (auto& n : nodes) all.push_back(n.get());
  for (auto& n : nodes) n->ledger.evaluateTransactions(founding(root, all));
  return nodes[0]->version();
}

TEST(PeerNode, AnEditOnAnyComputerReachesTheOthersWithEqualVersions) {
  KeyPair root = newKeyPair();
  Node a(root), b(root), c(root);
  a.start();
  b.start();
  c.start();
  // A full mesh but for c, which only a knows: c's first exchange is inbound from a peer it never
  // discovered, and gets an entry made from the connection.
  a.peerNode.HandlePeerFound(b.info());
  a.peerNode.HandlePeerFound(c.info());
  b.peerNode.HandlePeerFound(a.info());

  a.ledger.evaluateTransactions(founding(root, {&a, &b, &c}));
  ASSERT_TRUE(eventually([&] { return b.version() == a.version() && c.version() == a.version(); }))
      << a.log() << b.log() << c.log();
  EXPECT_EQ(c.linesWith("from the connection of its stream"), 1u) << c.log();
  EXPECT_EQ(c.peerNode.potentialPeersSnapshot().count(a.info().id), 1u);

  // A pass skips a peer whose exchange still runs; let the founding exchanges end first.
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  // An edit on c travels back through the entry c made for a, and on from a to b.
  c.ledger.evaluateTransactions({signedAt(c.keys, c.keys.publicHex() + "-1", "title", "Dune", 5000)});
  ASSERT_TRUE(eventually([&] { return a.version() == c.version() && b.version() == c.version(); }))
      << a.log() << b.log() << c.log();
  EXPECT_EQ(b.ledger.state()->Books.size(), 1u);

  for (Node* n : {&a, &b, &c}) {
    EXPECT_TRUE(n->peerNode.waitForIdle(DEADLINE));
    EXPECT_GE(n->linesWith("finished successfully"), 1u) << n->log();
    EXPECT_EQ(n->linesWith("failed (removing)"), 0u) << n->log();
  }
  EXPECT_EQ(*a.ledger.state(), *b.ledger.state());
  EXPECT_EQ(*a.ledger.state(), *c.ledger.state());

  // Every peer in a table has had an exchange, and the successes show as such.
  int succeeded = 0;
  for (Node* n : {&a, &b, &c}) {
    for (const PeerSyncStatus& peer : n->peerNode.peerSyncStatuses()) {
      EXPECT_TRUE(peer.lastSync.has_value()) << peer.peerId;
      succeeded += peer.lastSync && peer.lastError.empty();
    }
  }
  EXPECT_GE(succeeded, 1);
}

// A change received is passed on to the next peer after this computer in the order of peer IDs,
// leaving out the peer that sent it and the peers that agreed on this version already; a change
// made here goes to every peer but those that agreed on it.
TEST(PeerNode, ReceivedChangeGoesOnToTheNextPeerAndNotBackOrToPeersThatHoldIt) {
  KeyPair root = newKeyPair();
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(std::make_unique<Node>(root));
  for (auto& n : nodes) {
    n->passes = false;
    n->start();
  }
  const std::string founded = foundInRingOrder(root, nodes);
  // r receives from s, the peer right after it: the next after r but s is t, then u, then v.
  Node &r = *nodes[0], &s = *nodes[1], &t = *nodes[2], &u = *nodes[3], &v = *nodes[4];
  // r's pass of the founding meets everyone, who all agree on it already.
  for (Node* n : {&s, &t, &u, &v}) r.peerNode.HandlePeerFound(n->info());
  s.peerNode.HandlePeerFound(r.info());
  r.peerNode.updateNetworking(SCTransactions);
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  std::map<const Node*, size_t> before;
  auto exchangesSince = [&](const Node& n) { return n.linesWith("Initiating protocol v1") - before[&n]; };
  for (auto& n : nodes) before[n.get()] = n->linesWith("Initiating protocol v1");
  r.passes = true;

  s.ledger.evaluateTransactions({signedAt(s.keys, s.keys.publicHex() + "-1", "title", "Dune", 5000)});
  s.peerNode.updateNetworking(SCTransactions);
  ASSERT_TRUE(eventually([&] { return t.version() == s.version(); })) << r.log() << t.log();
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  r.executor.waitIdle();
  EXPECT_EQ(r.version(), s.version());
  EXPECT_EQ(u.version(), founded);
  EXPECT_EQ(v.version(), founded);
  EXPECT_EQ(exchangesSince(s), 1u) << s.log();  // its own push, not r's pass back
  EXPECT_EQ(exchangesSince(u) + exchangesSince(v), 0u);

  // Announced again, the same version goes to the next peer that has not agreed on it: u.
  r.peerNode.updateNetworking(SCTransactions);
  ASSERT_TRUE(eventually([&] { return u.version() == s.version(); })) << r.log() << u.log();
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  EXPECT_EQ(v.version(), founded);
  EXPECT_EQ(exchangesSince(t), 1u) << t.log();

  // s made its version and r agreed on it: s's pass has nobody to dial.
  const size_t passes = s.linesWith("All sync connections attempted");
  s.peerNode.updateNetworking(SCTransactions);
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  EXPECT_EQ(exchangesSince(s), 1u) << s.log();
  EXPECT_EQ(s.linesWith("All sync connections attempted"), passes + 1) << s.log();
}

// A computer that was busy, refused the change or was not yet known when the change went round
// still gets it: the one before it passes it on past the peer whose exchange failed, and a peer
// found later that comes right after a computer gets its version from it.
TEST(PeerNode, ChangeGoesOnPastAFailedPeerAndToAPeerFoundLater) {
  KeyPair root = newKeyPair();
  NetworkingOptions refusing = loopbackOptions();
  refusing.ledgerReadWait = 100ms;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 5; ++i) {
    nodes.push_back(std::make_unique<Node>(root));
    nodes.back()->start(i == 0 ? refusing : loopbackOptions());
  }
  Node* failing = nodes[0].get();
  std::sort(nodes.begin(), nodes.end(), [](const auto& x, const auto& y) {
    return x->peerNode.peerIdText() < y->peerNode.peerIdText();
  });
  // In the ring of peer IDs: r, then failing (whose exchanges will fail), s, u and v.
  size_t k = 0;
  while (nodes[k].get() != failing) ++k;
  auto at = [&](size_t step) -> Node& { return *nodes[(k + step) % nodes.size()]; };
  Node &r = at(4), &s = at(1), &u = at(2), &v = at(3);
  const KeyPair lateKeys = newKeyPair();  // a user whose computer starts later
  std::vector<const Node*> all;
  for (auto& n : nodes) all.push_back(n.get());
  std::vector<Transaction> founded = founding(root, all);
  founded.push_back(signedAt(root, lateKeys.publicHex(), "", "au", 1100));
  for (auto& n : nodes) n->ledger.evaluateTransactions(founded);
  // r meets everyone in its pass of the founding; then failing's exchanges start to fail.
  for (Node* n : {&s, &u, &v, failing}) r.peerNode.HandlePeerFound(n->info());
  r.peerNode.updateNetworking(SCTransactions);
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  ASSERT_TRUE(r.peerNode.potentialPeersSnapshot().at(failing->info().id).authenticated) << r.log();
  failing->peerNode.holdExchangesUntilLedgerRead();

  // v knows only r; its change goes from r to failing, which refuses it, and on to s.
  v.peerNode.HandlePeerFound(r.info());
  v.ledger.evaluateTransactions({signedAt(v.keys, v.keys.publicHex() + "-1", "title", "Dune", 5000)});
  ASSERT_TRUE(eventually([&] { return s.version() == v.version(); })) << r.log();
  EXPECT_GE(r.linesWith("sync with " + failing->peerNode.peerIdText() + " failed"), 1u) << r.log();
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  ASSERT_NE(u.version(), v.version());

  // A computer found only now, after r but before u (the first peer after r lacking the change),
  // gets it from r.
  auto between = [](const std::string& id, const std::string& from, const std::string& to) {
    return from < to ? (from < id && id < to) : (from < id || id < to);
  };
  std::unique_ptr<Node> late;
  for (int i = 0; i < 300 && !late; ++i) {
    auto candidate = std::make_unique<Node>(root, lateKeys);
    candidate->start();
    if (between(candidate->peerNode.peerIdText(), r.peerNode.peerIdText(), u.peerNode.peerIdText())) {
      late = std::move(candidate);
    }
  }
  ASSERT_TRUE(late) << "no peer ID fell between r's and u's";
  late->ledger.evaluateTransactions(founded);
  r.peerNode.HandlePeerFound(late->info());
  EXPECT_TRUE(eventually([&] { return late->version() == v.version(); })) << r.log() << late->log();
}

// A computer that a failed dial removed (too busy at start to answer) keeps its place in the ring:
// the one before it dials it again when a change goes round. One that comes back by its own stream
// gets its entry back as the peer discovery reported, which the others heard too, so changes are
// not passed on to it beside the ring.
TEST(PeerNode, PeerRemovedAfterAFailedDialKeepsItsPlaceInTheRing) {
  KeyPair root = newKeyPair();
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 5; ++i) {
    nodes.push_back(std::make_unique<Node>(root));
    nodes.back()->start();
  }
  const std::string founded = foundInRingOrder(root, nodes);
  // In the ring: r, then p and q, which r first reaches through shut gates, t between them, and s.
  Node &r = *nodes[0], &p = *nodes[1], &t = *nodes[2], &q = *nodes[3], &s = *nodes[4];
  Gate toP(p), toQ(q);
  r.peerNode.HandlePeerFound(toP.peerBehind(p));
  r.peerNode.HandlePeerFound(toQ.peerBehind(q));
  r.peerNode.HandlePeerFound(t.info());
  r.peerNode.HandlePeerFound(s.info());
  r.peerNode.updateNetworking(SCTransactions);
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  ASSERT_EQ(r.linesWith("failed (removing)"), 2u) << r.log();
  ASSERT_EQ(r.peerNode.potentialPeersSnapshot().size(), 2u);
  toP.open();
  toQ.open();

  // q's own pass brings it back.
  q.peerNode.HandlePeerFound(r.info());
  q.peerNode.updateNetworking(SCTransactions);
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  auto table = r.peerNode.potentialPeersSnapshot();
  ASSERT_EQ(table.count(q.info().id), 1u) << r.log();
  EXPECT_FALSE(table.at(q.info().id).unannounced);
  EXPECT_EQ(table.at(q.info().id).info.addrs, toQ.peerBehind(q).addrs);

  // s's change reaches r, which passes it on to p, dialled again, and to t, the first member after
  // that stranger; q, after them, is left to t.
  std::map<const Node*, size_t> before;
  for (auto& n : nodes) before[n.get()] = n->linesWith("Initiating protocol v1");
  s.peerNode.HandlePeerFound(r.info());
  s.ledger.evaluateTransactions({signedAt(s.keys, s.keys.publicHex() + "-1", "title", "Dune", 5000)});
  ASSERT_TRUE(eventually([&] { return p.version() == s.version() && t.version() == s.version(); }))
      << r.log() << p.log();
  for (auto& n : nodes) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  r.executor.waitIdle();
  EXPECT_EQ(r.linesWith("Dialling " + p.peerNode.peerIdText() + " again"), 1u) << r.log();
  EXPECT_EQ(q.version(), founded);
  EXPECT_EQ(q.linesWith("Initiating protocol v1"), before[&q]) << q.log();
}

// A change made here goes straight to a peer that a failed dial removed, once it answers again.
TEST(PeerNode, ChangeMadeHereGoesToAPeerRemovedAfterAFailedDial) {
  KeyPair root = newKeyPair();
  Node a(root), b(root);
  a.start();
  b.start();
  const std::vector<Transaction> founded = founding(root, {&a, &b});
  b.ledger.evaluateTransactions(founded);
  Gate toB(b);
  a.peerNode.HandlePeerFound(toB.peerBehind(b));
  a.ledger.evaluateTransactions(founded);
  ASSERT_TRUE(a.peerNode.waitForIdle(DEADLINE));
  a.executor.waitIdle();
  ASSERT_EQ(a.linesWith("failed (removing)"), 1u) << a.log();
  ASSERT_TRUE(a.peerNode.potentialPeersSnapshot().empty());
  toB.open();

  a.ledger.evaluateTransactions({signedAt(a.keys, a.keys.publicHex() + "-1", "title", "Dune", 5000)});
  EXPECT_TRUE(eventually([&] { return b.version() == a.version(); })) << a.log();
  EXPECT_EQ(a.linesWith("Dialling " + b.peerNode.peerIdText() + " again"), 1u) << a.log();
}

// Twenty computers, most of which know one another: one goes away without a word, two are known
// only to the one computer they name (as with configured peers), changes are made on several at
// once, and two computers start only afterwards, each with a change made while it was off, whose
// discovery hears the others only after their first pass. All that run end with one version. Each
// seed gives other peer IDs, other editors and other partners.
TEST(PeerNode, TwentyComputersConvergeWithOneGoneTwoUnannouncedAndTwoLate) {
  constexpr int COMPUTERS = 20;
  constexpr int GONE = 15, LEAVES = 16, LATE = 18;  // 16 and 17 are known to one; 18 and 19 are late
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    KeyPair root = newKeyPair();
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < COMPUTERS; ++i) nodes.push_back(std::make_unique<Node>(root));
    std::vector<const Node*> all;
    for (auto& n : nodes) all.push_back(n.get());
    const std::vector<Transaction> founded = founding(root, all);
    auto pick = [&](int below) { return static_cast<int>(random() % below); };
    for (int i = 0; i < LATE; ++i) nodes[i]->start();
    for (int i = 0; i < LEAVES; ++i) {
      for (int j = 0; j < LEAVES; ++j) {
        if (i != j) nodes[i]->peerNode.HandlePeerFound(nodes[j]->info());
      }
    }
    ASSERT_TRUE(nodes[GONE]->peerNode.stopNetworking());
    auto up = [&](int end) {
      std::vector<Node*> out;
      for (int i = 0; i < end; ++i) {
        if (i != GONE) out.push_back(nodes[i].get());
      }
      return out;
    };
    auto agree = [&](int end, size_t books) {
      return eventually(
          [&] {
            for (Node* n : up(end)) {
              if (n->version() != nodes[0]->version() || n->ledger.state()->Books.size() != books) return false;
            }
            return true;
          },
          60s);
    };

    nodes[0]->ledger.evaluateTransactions(founded);
    // Each leaf makes itself known to the one computer it names by its pass at start.
    for (int i = LEAVES; i < LATE; ++i) {
      nodes[i]->peerNode.HandlePeerFound(nodes[pick(GONE)]->info());
      nodes[i]->peerNode.updateNetworking(SCBootstrapped);
    }
    ASSERT_TRUE(agree(LATE, 0));

    size_t books = 0;
    for (int k = 0; k < 4; ++k, ++books) {
      int who = pick(LATE - 1);
      Node& editor = *nodes[who < GONE ? who : who + 1];
      editor.ledger.evaluateTransactions(
          {signedAt(editor.keys, editor.keys.publicHex() + "-" + std::to_string(k), "title", "Book", 5000 + k)});
    }
    for (int i = LATE; i < COMPUTERS; ++i, ++books) {
      Node& late = *nodes[i];
      late.ledger.evaluateTransactions(founded);
      late.ledger.evaluateTransactions({signedAt(late.keys, late.keys.publicHex() + "-off", "title", "Off", 6000)});
      NetworkingOptions options = loopbackOptions();
      options.catchUpWindow = 60s;
      late.start(options);
      // Its pass at start knows the few computers discovery heard first; the others come later,
      // and all of them hear it, the late starter before it too.
      for (int k = 0; k < 3; ++k) late.peerNode.HandlePeerFound(nodes[pick(GONE)]->info());
      late.peerNode.updateNetworking(SCBootstrapped);
      std::vector<Node*> announced = up(LEAVES);
      for (int j = LATE; j < i; ++j) announced.push_back(nodes[j].get());
      for (Node* n : announced) {
        n->peerNode.HandlePeerFound(late.info());
        late.peerNode.HandlePeerFound(n->info());
      }
    }

    EXPECT_TRUE(agree(COMPUTERS, books)) << [&] {
      std::string books;
      for (int i = 0; i < COMPUTERS; ++i) {
        books += " " + std::to_string(i) + ":" + std::to_string(nodes[i]->ledger.state()->Books.size());
      }
      return "books per computer:" + books + "\n" + nodes[LATE]->log();
    }();
    for (Node* n : up(COMPUTERS)) EXPECT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  }
}

TEST(PeerNode, OwnAnnouncementsAndRepeatedReportsLeaveTheTableAlone) {
  KeyPair root = newKeyPair();
  Node a(root), b(root);
  a.start();
  b.start();
  a.peerNode.HandlePeerFound(a.info());
  EXPECT_TRUE(a.peerNode.potentialPeersSnapshot().empty());

  a.peerNode.HandlePeerFound(b.info());
  p2p::PeerInfo later = b.info();
  later.addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/9")};
  a.peerNode.HandlePeerFound(later);
  auto table = a.peerNode.potentialPeersSnapshot();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.info.addrs, b.info().addrs);
  EXPECT_FALSE(table.begin()->second.dispatchOpen);
  EXPECT_EQ(a.linesWith("Discovered a new peer " + b.peerNode.peerIdText()), 1u);
  // Discovery alone starts nothing.
  EXPECT_EQ(a.linesWith("Initiating"), 0u);
}

TEST(PeerNode, PeerFoundSoonAfterAStartPassGetsAPassOfItsOwn) {
  KeyPair root = newKeyPair();
  Node a(root), b(root), late(root);
  NetworkingOptions options = loopbackOptions();
  options.catchUpWindow = 600s;
  a.start(options);
  b.start();
  late.start();
  // Before any pass, a discovery starts nothing.
  a.peerNode.HandlePeerFound(b.info());
  EXPECT_EQ(a.linesWith("Initiating"), 0u);
  // The pass at start reaches b; a peer found after it within the window gets a pass of its own.
  a.ledger.evaluateTransactions(founding(root, {&a, &b, &late}));
  ASSERT_TRUE(eventually([&] { return b.version() == a.version(); })) << a.log();
  ASSERT_TRUE(a.peerNode.waitForIdle(DEADLINE));
  a.peerNode.HandlePeerFound(late.info());
  ASSERT_TRUE(eventually([&] { return late.version() == a.version(); })) << a.log();
}

TEST(PeerNode, PassWithoutPeersAndPassOverAVanishedPeer) {
  KeyPair root = newKeyPair();
  Node a(root);
  a.start();
  a.peerNode.updateNetworking(SCTransactions);
  EXPECT_EQ(a.linesWith("Initiating sync"), 1u);
  EXPECT_EQ(a.linesWith("All sync connections attempted, took"), 1u);
  a.peerNode.updateNetworking(SCSettings | SCState | SCSearch | SCLog);
  EXPECT_EQ(a.linesWith("Initiating sync"), 1u);

  auto gone = std::make_unique<Node>(root);
  gone->start();
  p2p::PeerInfo info = gone->info();
  // Found once a pass has run, a peer gets one of its own: wait for it to end before it vanishes.
  a.peerNode.HandlePeerFound(info);
  ASSERT_TRUE(eventually([&] { return a.linesWith("Attempt to connect") + a.linesWith("sync with") == 1; }))
      << a.log();
  ASSERT_TRUE(a.peerNode.waitForIdle(DEADLINE));
  gone.reset();  // its host closes: nothing listens at its address any more
  // A change it cannot hold yet has the next pass dial it. It proved itself a member, and a member
  // may only be busy: it is removed once that many dials in a row have failed.
  ASSERT_TRUE(a.peerNode.potentialPeersSnapshot().at(info.id).authenticated);
  a.passes = false;
  a.ledger.evaluateTransactions(founding(root, {&a}));
  const std::string failed = "Attempt to connect to " + info.id.toString() + " failed";
  for (int dial = 1; dial < MAX_FAILED_DIALS; ++dial) {
    a.peerNode.updateNetworking(SCBootstrapped);
    EXPECT_EQ(a.peerNode.potentialPeersSnapshot().at(info.id).failedAt, a.version());
    EXPECT_EQ(a.linesWith(failed + ":"), static_cast<size_t>(dial)) << a.log();
  }
  a.peerNode.updateNetworking(SCBootstrapped);
  EXPECT_TRUE(a.peerNode.potentialPeersSnapshot().empty());
  EXPECT_EQ(a.linesWith(failed + " (removing):"), 1u) << a.log();
}

TEST(PeerNode, BusyPeerIsSkippedAndItsSecondStreamIsClosedAsSkipped) {
  KeyPair root = newKeyPair();
  Node a(root);
  a.start();
  StalledPeer stalled;
  a.peerNode.HandlePeerFound(stalled.info());
  const std::string id = stalled.host->peerId().toString();

  // The first pass starts an exchange that stays running: the stalled peer never answers.
  a.peerNode.updateNetworking(SCTransactions);
  ASSERT_TRUE(eventually([&] { return stalled.streams() == 1 && a.linesWith("Initiating protocol v1 with " + id); }));
  ASSERT_TRUE(a.peerNode.potentialPeersSnapshot().at(stalled.host->peerId()).dispatchOpen);
  // A running exchange has not synced yet.
  ASSERT_EQ(a.peerNode.peerSyncStatuses().size(), 1u);
  EXPECT_EQ(a.peerNode.peerSyncStatuses()[0].peerId, id);
  EXPECT_FALSE(a.peerNode.peerSyncStatuses()[0].lastSync.has_value());

  // A second pass skips it: no second stream.
  a.peerNode.updateNetworking(SCTransactions);
  EXPECT_EQ(a.linesWith("All sync connections attempted"), 2u);
  EXPECT_EQ(stalled.streams(), 1u);

  // A stream from the peer during the running exchange is closed at once and logged as skipped.
  auto inbound = stalled.host->newStream(a.info().id, std::string(PROTOCOL_V1));
  ASSERT_TRUE(inbound) << inbound.error().text();
  const std::string skipped = "Skipping protocol initiation with " + id + " as one already exists";
  ASSERT_TRUE(eventually([&] { return a.linesWith(skipped) == 1; }))
      << a.log();
  uint8_t byte;
  (*inbound)->setReadDeadline(Clock::now() + DEADLINE);
  auto got = (*inbound)->read(std::span(&byte, 1));
  EXPECT_TRUE(!got || *got == 0);

  // The running exchange is undisturbed: still open, and its stream still carries what a sends.
  EXPECT_TRUE(a.peerNode.potentialPeersSnapshot().at(stalled.host->peerId()).dispatchOpen);
  EXPECT_EQ(a.linesWith("sync with " + id), 0u);
  {
    std::lock_guard lock(stalled.mutex);
    stalled.held[0]->setReadDeadline(Clock::now() + DEADLINE);
    auto greeting = stalled.held[0]->read(std::span(&byte, 1));
    ASSERT_TRUE(greeting && *greeting == 1);
    EXPECT_EQ(byte, '/');  // the start of a's "/varbo/1" greeting
    stalled.held[0]->reset();
  }
  ASSERT_TRUE(eventually([&] { return a.linesWith("sync with " + id + " failed with error:") >= 1; })) << a.log();
  // The peer whose stream was refused gets a pass of its own once the exchange has ended.
  ASSERT_TRUE(eventually([&] { return stalled.streams() == 2; })) << a.log();
  {
    std::lock_guard lock(stalled.mutex);
    stalled.held[1]->reset();
  }
  ASSERT_TRUE(eventually([&] { return a.linesWith("sync with " + id + " failed with error:") == 2; })) << a.log();
  ASSERT_TRUE(a.peerNode.waitForIdle(DEADLINE));
  EXPECT_EQ(stalled.streams(), 2u);
  EXPECT_FALSE(a.peerNode.potentialPeersSnapshot().at(stalled.host->peerId()).dispatchOpen);
  // The failed exchange is on record with its error.
  auto statuses = a.peerNode.peerSyncStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].lastSync.has_value());
  EXPECT_FALSE(statuses[0].lastError.empty());
  EXPECT_NE(a.log().find("failed with error: " + statuses[0].lastError), std::string::npos) << a.log();
}

TEST(PeerNode, UnreachablePeerCostsAPassOnlyItsDeadline) {
  KeyPair root = newKeyPair();
  Node a(root);
  NetworkingOptions options = loopbackOptions();
  // Long enough for the live peer's handshake on a busy machine (or under a sanitizer); the silent
  // peer runs it out all the same.
  options.connectDeadline = 2s;
  a.start(options);
  // Accepts TCP (the kernel completes the handshake) and never speaks.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string silentAddr = "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port());
  p2p::PeerInfo silent{p2p::PeerId::fromPublicKey(p2p::PrivateKey::generateEd25519().publicKey()),
                       {*p2p::Multiaddr::parse(silentAddr)}};
  StalledPeer live;
  a.peerNode.HandlePeerFound(silent);
  a.peerNode.HandlePeerFound(live.info());
  a.peerNode.updateNetworking(SCTransactions);
  // Dialled in parallel: the live peer got its stream although the silent one ran out its deadline.
  EXPECT_EQ(live.streams(), 1u);
  // The silent peer may be dialled by another pass running beside this one (the start's own), which
  // then ends after it.
  const std::string failed = "Attempt to connect to " + silent.id.toString() + " failed (removing):";
  EXPECT_TRUE(eventually([&] { return a.linesWith(failed) >= 1u; }));
  EXPECT_EQ(a.linesWith(failed), 1u) << a.log();
  auto table = a.peerNode.potentialPeersSnapshot();
  EXPECT_EQ(table.count(silent.id), 0u);
  EXPECT_EQ(table.count(live.host->peerId()), 1u);
}

// Forged peers whose many addresses all stall: a pass dials them at most MAX_PARALLEL_DIALS at
// once, and while it waits, the table stays free for discovery and for exchanges other peers open.
TEST(PeerNode, StalledPeersHoldNeitherTheTableNorMoreThanEightDials) {
  constexpr int STALLED = 20;
  KeyPair root = newKeyPair();
  Node a(root), b(root), c(root);
  NetworkingOptions options = loopbackOptions();
  // Only the listener's release ends the stalled dials (each address still has the host's own
  // handshake limit of 10 s).
  options.connectDeadline = 600s;
  options.passDeadline = 600s;
  a.start(options);
  b.start();
  c.start();
  SilentListener silent;
  std::vector<p2p::PeerInfo> forged;
  for (int i = 0; i < STALLED; ++i) {
    forged.push_back(silent.forgedPeer(20));
    a.peerNode.HandlePeerFound(forged.back());
  }
  auto pass = std::async(std::launch::async, [&] { a.peerNode.updateNetworking(SCTransactions); });
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= MAX_PARALLEL_DIALS; }));

  Stopwatch waited;
  auto found = std::async(std::launch::async, [&] { a.peerNode.HandlePeerFound(c.info()); });
  EXPECT_EQ(found.wait_for(DEADLINE), std::future_status::ready);
  // b's pass opens an exchange towards a, which a runs while its own pass is still dialling.
  b.peerNode.HandlePeerFound(a.info());
  b.ledger.evaluateTransactions(founding(root, {&a, &b}));
  EXPECT_TRUE(eventually([&] { return a.version() == b.version(); })) << a.log();
  std::printf("An inbound exchange with %d stalled peers in the table took %s\n", STALLED,
              formatDuration(waited.elapsed()).c_str());

  silent.close();
  ASSERT_EQ(pass.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_LE(silent.mostAtOnce(), MAX_PARALLEL_DIALS);
  EXPECT_GE(silent.mostAtOnce(), 2u);
  // A forged peer whose dial ends after b's change reached a is dialled once more, for that change,
  // when the change is passed on: never more often. That pass may still be dialling.
  auto again = [&](const p2p::PeerInfo& info) { return a.linesWith("Dialling " + info.id.toString() + " again"); };
  auto failures = [&](const p2p::PeerInfo& info) {
    return a.linesWith("Attempt to connect to " + info.id.toString() + " failed (removing):");
  };
  EXPECT_TRUE(eventually([&] {
    return std::all_of(forged.begin(), forged.end(), [&](const auto& info) { return failures(info) == 1 + again(info); });
  })) << a.log();
  for (const auto& info : forged) {
    EXPECT_LE(again(info), 1u);
    EXPECT_EQ(failures(info), 1u + again(info));
  }
  EXPECT_EQ(a.peerNode.potentialPeersSnapshot().count(c.info().id), 1u);
}

// After start, each peer found asks for a walk along the ring; a flood of forged announcements
// makes one walk at a time, not a thread and eight dials each.
TEST(PeerNode, AnnouncementsAfterStartHoldNoMoreThanEightDials) {
  constexpr int FORGED = 40;
  KeyPair root = newKeyPair();
  Node a(root);
  NetworkingOptions options = loopbackOptions();
  options.connectDeadline = 600s;
  options.passDeadline = 600s;
  a.start(options);
  a.peerNode.updateNetworking(SCTransactions);
  SilentListener silent;
  for (int i = 0; i < FORGED; ++i) a.peerNode.HandlePeerFound(silent.forgedPeer(1));
  // The first walk's dials stall (until the host's handshake limit); the walks asked for meanwhile
  // wait for it.
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= 2; })) << a.log();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(silent.mostAtOnce(), MAX_PARALLEL_DIALS);
  silent.close();
  EXPECT_TRUE(a.peerNode.stopNetworking());
}

// One deadline for the whole pass: peers it could not reach by then stay for the next one.
// Members met before over open connections do not wait for one another's stream openings: a pass
// opens all their streams at once, however many there are beyond the dials it makes at once.
TEST(PeerNode, PassOpensStreamsToConnectedMembersAllAtOnce) {
  constexpr size_t MEMBERS = MAX_PARALLEL_DIALS + 4;
  KeyPair root = newKeyPair();
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, released = false;
  size_t holding = 0;
  NetworkingOptions options = loopbackOptions();
  options.streamOpenedForTesting = [&](const p2p::PeerId&) {
    std::unique_lock lock(mutex);
    if (!armed) return;
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  Node a(root);
  a.passes = false;
  a.start(options);
  std::vector<std::unique_ptr<Node>> members;
  for (size_t i = 0; i < MEMBERS; ++i) {
    members.push_back(std::make_unique<Node>(root));
    members.back()->passes = false;
    members.back()->start();
  }
  std::vector<Node*> all{&a};
  for (auto& m : members) all.push_back(m.get());
  for (Node* n : all) n->ledger.evaluateTransactions(founding(root, {all.begin(), all.end()}));
  // The first pass meets them all, as strangers, and leaves its connections open.
  for (auto& m : members) a.peerNode.HandlePeerFound(m->info());
  a.peerNode.updateNetworking(SCTransactions);
  for (Node* n : all) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  ASSERT_EQ(a.linesWith("finished successfully"), MEMBERS) << a.log();

  {
    std::lock_guard lock(mutex);
    armed = true;
  }
  a.ledger.evaluateTransactions({signedAt(a.keys, a.keys.publicHex() + "-1", "title", "Dune", 5000)});
  auto pass = std::async(std::launch::async, [&] { a.peerNode.updateNetworking(SCTransactions); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, DEADLINE, [&] { return holding == MEMBERS; })) << holding << " at once";
    released = true;
  }
  changed.notify_all();
  pass.get();
  for (auto& m : members) EXPECT_TRUE(eventually([&] { return m->version() == a.version(); }));
  for (Node* n : all) EXPECT_TRUE(n->peerNode.waitForIdle(DEADLINE));
}

TEST(PeerNode, PassEndsAtItsDeadlineAndLeavesTheRestForTheNext) {
  constexpr int STALLED = 20;
  KeyPair root = newKeyPair();
  Node a(root);
  NetworkingOptions options = loopbackOptions();
  options.connectDeadline = 600s;
  options.passDeadline = 500ms;
  a.start(options);
  SilentListener silent;
  for (int i = 0; i < STALLED; ++i) a.peerNode.HandlePeerFound(silent.forgedPeer(20));
  auto pass = std::async(std::launch::async, [&] { a.peerNode.updateNetworking(SCTransactions); });
  ASSERT_EQ(pass.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(a.linesWith("All sync connections attempted"), 1u);
  EXPECT_EQ(a.linesWith("Sync pass deadline of 500ms reached, " + std::to_string(STALLED - MAX_PARALLEL_DIALS) +
                        " peers left for the next pass"),
            1u)
      << a.log();
  // The dials under way at the deadline ended with it; the others were not tried.
  EXPECT_TRUE(eventually([&] { return a.peerNode.potentialPeersSnapshot().size() == STALLED - MAX_PARALLEL_DIALS; }))
      << a.log();
  for (const auto& [id, peer] : a.peerNode.potentialPeersSnapshot()) EXPECT_FALSE(peer.dialling);
}

// Only a peer that proves a key of the collection gets an entry from its own stream; a table full of
// forged announcements still takes real peers, whether they open a stream or are discovered.
TEST(PeerNode, ForgedEntriesGiveWayToRealPeers) {
  KeyPair root = newKeyPair(), otherRoot = newKeyPair();
  Node a(root), b(root), c(root), outsider(otherRoot);
  a.start();
  b.start();
  c.start();
  outsider.start();
  outsider.peerNode.HandlePeerFound(a.info());
  outsider.ledger.evaluateTransactions(founding(otherRoot, {&outsider}));
  ASSERT_TRUE(eventually([&] { return a.linesWith("failed with error: Root key mismatch.") == 1; })) << a.log();
  EXPECT_TRUE(a.peerNode.potentialPeersSnapshot().empty());

  const std::string nowhere = closedPortAddr();
  for (size_t i = 0; i < MAX_POTENTIAL_PEERS; ++i) {
    a.peerNode.HandlePeerFound({p2p::PeerId::fromPublicKey(p2p::PrivateKey::generateEd25519().publicKey()),
                                {*p2p::Multiaddr::parse(nowhere)}});
  }
  ASSERT_EQ(a.peerNode.potentialPeersSnapshot().size(), MAX_POTENTIAL_PEERS);

  // b opens the exchange: a makes room for it once it has proved itself. (a's own passes, which
  // would clear the forged entries out, wait.)
  a.passes = false;
  b.peerNode.HandlePeerFound(a.info());
  b.ledger.evaluateTransactions(founding(root, {&a, &b, &c}));
  ASSERT_TRUE(eventually([&] { return a.version() == b.version(); })) << a.log();
  ASSERT_TRUE(a.peerNode.waitForIdle(DEADLINE));
  auto table = a.peerNode.potentialPeersSnapshot();
  EXPECT_EQ(table.size(), MAX_POTENTIAL_PEERS);
  ASSERT_EQ(table.count(b.info().id), 1u);
  EXPECT_TRUE(table.at(b.info().id).authenticated);
  EXPECT_EQ(a.linesWith("Added " + b.peerNode.peerIdText() + " from the connection of its stream"), 1u);

  // c is discovered: it takes the place of the forged entry heard from least lately, and the next
  // pass reaches it, and b, while the forged entries fail and go.
  a.peerNode.HandlePeerFound(c.info());
  ASSERT_EQ(a.peerNode.potentialPeersSnapshot().count(c.info().id), 1u);
  a.passes = true;
  a.ledger.evaluateTransactions({signedAt(a.keys, a.keys.publicHex() + "-1", "title", "Dune", 5000)});
  ASSERT_TRUE(eventually([&] { return c.version() == a.version() && b.version() == a.version(); })) << a.log();
  ASSERT_TRUE(eventually([&] { return a.peerNode.potentialPeersSnapshot().size() == 2u; }));
}

TEST(PeerNode, ConfiguredPeersComeBackAtEachPass) {
  KeyPair root = newKeyPair();
  auto b = std::make_unique<Node>(root);
  b->start();
  const p2p::PeerId bId = b->info().id;
  Node a(root);
  NetworkingOptions options = loopbackOptions();
  options.peers = b->peerNode.dialAddresses();
  a.start(options);
  EXPECT_EQ(a.peerNode.potentialPeersSnapshot().count(bId), 1u);
  b.reset();
  a.peerNode.updateNetworking(SCTransactions);
  EXPECT_EQ(a.peerNode.potentialPeersSnapshot().count(bId), 0u);
  a.peerNode.updateNetworking(SCTransactions);
  EXPECT_EQ(a.linesWith("Discovered a new peer " + bId.toString()), 2u) << a.log();
  EXPECT_EQ(a.linesWith("Attempt to connect to " + bId.toString() + " failed (removing):"), 2u) << a.log();

  auto malformed = [](std::string peers) {
    return NetworkingOptions::fromEnvironment([&](std::string_view name) {
      return name == "VARBO_PEERS" ? peers : std::string();
    });
  };
  EXPECT_FALSE(malformed("/ip4/127.0.0.1/tcp/1"));  // no peer ID
  EXPECT_FALSE(malformed("not-an-address"));
  auto parsed = malformed(options.peers[0] + ", " + options.peers[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->peers.size(), 2u);
  EXPECT_TRUE(parsed->discovery);
  auto relays = [](std::string value) {
    return NetworkingOptions::fromEnvironment([&](std::string_view name) {
      return name == "VARBO_RELAYS" ? value : std::string();
    });
  };
  EXPECT_FALSE(relays("/ip4/127.0.0.1/tcp/1"));  // which relay?
  EXPECT_FALSE(relays("/p2p/" + bId.toString()));  // where?
  EXPECT_FALSE(relays("not-an-address"));
  auto twoRelays = relays(options.peers[0] + " " + options.peers[0]);
  ASSERT_TRUE(twoRelays);
  EXPECT_EQ(twoRelays->relays, std::vector<std::string>(2, options.peers[0]));
  auto off = NetworkingOptions::fromEnvironment([](std::string_view name) {
    return name == "VARBO_MDNS" ? std::string("off") : name == "VARBO_CA_FILE" ? std::string("/etc/ca.pem") : std::string();
  });
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->discovery);
  EXPECT_EQ(off->caFile, "/etc/ca.pem");
}

TEST(PeerNode, ExchangesWaitForTheLedgerReadAndAreRefusedAfterTheWait) {
  KeyPair root = newKeyPair();
  Node a(root), b(root);
  NetworkingOptions options = loopbackOptions();
  options.ledgerReadWait = 100ms;
  a.peerNode.holdExchangesUntilLedgerRead();
  a.start(options);
  b.start();
  b.peerNode.HandlePeerFound(a.info());
  const std::string bId = b.peerNode.peerIdText();
  b.ledger.evaluateTransactions(founding(root, {&a, &b}));
  ASSERT_TRUE(eventually([&] {
    return a.linesWith("Refusing protocol initiation with " + bId + " as the ledger file is still being read") == 1;
  })) << a.log();
  EXPECT_EQ(a.linesWith("Waiting for the ledger file to be read before syncing with " + bId), 1u);
  EXPECT_EQ(a.linesWith("Initiating protocol v1"), 0u);
  EXPECT_EQ(a.version(), "none");
  // The end of the read reaches the peer refused meanwhile.
  a.peerNode.ledgerReadEnded();
  ASSERT_TRUE(eventually([&] { return a.version() == b.version(); })) << a.log() << b.log();
}

// A change made after the two sides of an exchange last compared versions, while the exchange is
// still marked as running, is skipped by its own pass; the exchange's end makes up for it, whether
// this side drove the exchange or answered.
TEST(PeerNode, ChangeAtTheEndOfAnExchangeReachesThatPeerByAPassOfItsOwn) {
  for (bool captain : {true, false}) {
    SCOPED_TRACE(captain ? "captain" : "other side");
    KeyPair root = newKeyPair();
    Node a(root), b(root);
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, holding = false, released = false;
    NetworkingOptions options = loopbackOptions();
    options.exchangeEndedForTesting = [&](const p2p::PeerId&) {
      std::unique_lock lock(mutex);
      if (!armed) return;
      armed = false;
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    a.start(options);
    b.start();
    a.peerNode.HandlePeerFound(b.info());
    b.peerNode.HandlePeerFound(a.info());
    a.ledger.evaluateTransactions(founding(root, {&a, &b}));
    ASSERT_TRUE(eventually([&] { return b.version() == a.version(); }));
    for (Node* n : {&a, &b}) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));

    {
      std::lock_guard lock(mutex);
      armed = true;
    }
    Node& editor = captain ? a : b;
    editor.ledger.evaluateTransactions(
        {signedAt(editor.keys, editor.keys.publicHex() + "-1", "title", "Before", 5000)});
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, DEADLINE, [&] { return holding; })) << a.log();
    }
    // The exchange has ended on a but a still marks b as busy: the pass of this edit skips b.
    a.ledger.evaluateTransactions({signedAt(a.keys, a.keys.publicHex() + "-2", "title", "After", 6000)});
    a.executor.waitIdle();
    EXPECT_TRUE(a.peerNode.potentialPeersSnapshot().at(b.info().id).passSkipped);
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(eventually([&] { return b.version() == a.version(); })) << a.log() << b.log();
    EXPECT_EQ(b.ledger.state()->Books.size(), 2u);
    for (Node* n : {&a, &b}) ASSERT_TRUE(n->peerNode.waitForIdle(DEADLINE));
  }
}

TEST(P2pByteStream, IdleReadAndStalledWriteFailWithTheIdleError) {
  StalledPeer stalled;
  p2p::HostConfig config;
  config.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  config.identity = p2p::PrivateKey::generateEd25519();
  auto host = std::move(*p2p::Host::create(config));
  ASSERT_TRUE(host->connect(stalled.info()));
  auto stream = host->newStream(stalled.host->peerId(), std::string(PROTOCOL_V1));
  ASSERT_TRUE(stream);
  P2pByteStream adapter(*stream);
  uint8_t byte;
  auto got = adapter.read(std::span(&byte, 1), 100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), idleError(100ms).text());
  // More than the stream's flow-control window, to a peer that never reads.
  std::vector<uint8_t> big(4 * 1024 * 1024, 'x');
  auto wrote = adapter.write(big, 200ms);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().text(), idleError(200ms).text());
  adapter.close();
  adapter.close();
  EXPECT_FALSE(adapter.write(std::span(&byte, 1), 100ms));
  (void)host->close();
}

// The last message and the end of the stream reach a peer that reads slowly, over every transport:
// closing lets what is still on its way go out instead of resetting the stream.
TEST(P2pByteStream, CloseLetsASlowReaderHaveTheLastMessageAndTheEnd) {
  for (const std::string listen : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws"}) {
    SCOPED_TRACE(listen);
    p2p::HostConfig config;
    config.listenAddrs = {listen};
    config.identity = p2p::PrivateKey::generateEd25519();
    auto reader = std::move(*p2p::Host::create(config));
    config.identity = p2p::PrivateKey::generateEd25519();
    auto writer = std::move(*p2p::Host::create(config));
    std::promise<std::string> heard;
    reader->setStreamHandler(std::string(PROTOCOL_V1), [&](std::shared_ptr<p2p::Stream> s) {
      std::string all;
      uint8_t piece[16 * 1024];
      for (;;) {
        std::this_thread::sleep_for(2ms);  // a reader busy with other work between its reads
        s->setReadDeadline(Clock::now() + DEADLINE);
        auto n = s->read(piece);
        if (!n) {
          heard.set_value(all + "| " + n.error().text());
          return;
        }
        if (*n == 0) break;
        all.append(reinterpret_cast<const char*>(piece), *n);
      }
      heard.set_value(all + "| the end");
    });
    ASSERT_TRUE(writer->connect({reader->peerId(), reader->listenAddrs()}));
    auto stream = writer->newStream(reader->peerId(), std::string(PROTOCOL_V1));
    ASSERT_TRUE(stream) << stream.error().text();
    // More than the reader's window takes at once, so that some is still on its way at the close.
    const std::string body(1536 * 1024, 'x');
    {
      P2pByteStream other(*stream);
      ASSERT_TRUE(other.write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), DEADLINE));
      const std::string goodbye = "goodbye\n";
      ASSERT_TRUE(other.write(std::span(reinterpret_cast<const uint8_t*>(goodbye.data()), goodbye.size()), DEADLINE));
      other.close();
    }
    stream->reset();
    auto got = heard.get_future();
    ASSERT_EQ(got.wait_for(DEADLINE), std::future_status::ready);
    auto text = got.get();
    EXPECT_EQ(text.size(), body.size() + 8 + 9);
    EXPECT_TRUE(text == body + "goodbye\n| the end") << text.substr(std::min(text.size(), body.size()));
    (void)writer->close();
    (void)reader->close();
  }
}

}  // namespace
}  // namespace varbo::testing
