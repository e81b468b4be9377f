// How long an exchange that another computer opens waits while this computer's sync pass dials
// forged peers that stall: 20 of them, 20 addresses each, all pointing at a listener that accepts
// TCP and never speaks. Prints the time from the other computer's edit to equal versions.
// Figures only: nothing is asserted.

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "networking/peer_node.h"
#include "transactions/ledger.h"
#include "util/duration.h"
#include "util/hex.h"

namespace {

using namespace varbo;
using namespace std::chrono_literals;

constexpr int STALLED = 20;
constexpr int ADDRESSES = 20;

struct Computer {
  Computer(const std::pair<PublicKey, PrivateKey>& root) : keys(generateKeyPair().value()) {
    settings.setKeys(Keys{keys.first, keys.second, root.first});
    NetworkingOptions options;
    options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    options.discovery = false;
    options.catchUpWindow = 0ms;
    (void)node.initNetworking(options);
  }
  ~Computer() { (void)node.stopNetworking(); }
  p2p::PeerInfo info() const {
    p2p::PeerInfo info{*p2p::PeerId::parse(node.peerIdText()), {}};
    for (const auto& text : node.listenAddresses()) info.addrs.push_back(*p2p::Multiaddr::parse(text));
    return info;
  }
  std::pair<PublicKey, PrivateKey> keys;
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
  Ledger ledger{settings, logging.transactionsLogger, update};
  PeerNode node{settings, ledger, logging.networkingLogger, logging.protocolLogger};
};

}  // namespace

int main() {
  auto root = generateKeyPair().value();
  Computer a(root), b(root);

  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true);
  silent.listen(1024);  // the kernel completes the handshakes; nobody ever accepts or speaks
  std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port());
  for (int i = 0; i < STALLED; ++i) {
    p2p::PeerInfo forged{p2p::PeerId::fromPublicKey(p2p::PrivateKey::generateEd25519().publicKey()), {}};
    for (int j = 0; j < ADDRESSES; ++j) forged.addrs.push_back(*p2p::Multiaddr::parse(addr));
    a.node.HandlePeerFound(forged);
  }
  auto pass = std::async(std::launch::async, [&] { a.node.updateNetworking(SCTransactions); });
  std::this_thread::sleep_for(500ms);  // the pass is dialling

  Stopwatch waited;
  b.node.HandlePeerFound(a.info());
  auto sign = [&](std::string subject, int64_t time) {
    return signedTransaction(std::move(subject), "", "au", root.first, time, root.second);
  };
  b.ledger.evaluateTransactions({sign(toHex(root.first), 1000), sign(toHex(a.keys.first), 1001),
                                 sign(toHex(b.keys.first), 1002)});
  b.node.updateNetworking(SCTransactions);
  while (a.ledger.currentTransactionVersion() != b.ledger.currentTransactionVersion()) {
    std::this_thread::sleep_for(5ms);
  }
  std::printf("With %d stalled peers of %d addresses each, an inbound exchange ended after %s\n", STALLED, ADDRESSES,
              formatDuration(waited.elapsed()).c_str());
  silent.close();
  pass.wait();
}
