// Our host against js-libp2p from npm (tests/interop/package-lock.json): dialling both ways over
// loopback TCP or WebSocket with Noise or TLS and yamux, or over QUIC, a "/varbo/1" stream carrying
// 16 MiB each way, identify and ping; and our hosts reaching each other through a js circuit relay.

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "networking/stream_adapter.h"
#include "p2p/host.h"
#include "p2p/relay.h"
#include "tests/interop/node_peer.h"
#include "tests/unit/p2p/host_support.h"

namespace varbo::p2p {
namespace {

using testing::echo;
using testing::NodePeer;

constexpr size_t TRANSFER_BYTES = 16 * 1024 * 1024;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// Sends `data` on a "/varbo/1" stream to an echoing peer and returns what came back.
Result<std::vector<uint8_t>> echoThrough(Host& host, const PeerId& peer, const std::vector<uint8_t>& data) {
  auto stream = host.newStream(peer, "/varbo/1");
  if (!stream) return std::unexpected(stream.error());
  std::thread writer([&] {
    if ((*stream)->write(data)) (void)(*stream)->closeWrite();
  });
  std::vector<uint8_t> back;
  uint8_t buf[65536];
  Status ended;
  for (;;) {
    auto n = (*stream)->read(buf);
    if (!n) ended = std::unexpected(n.error());
    if (!n || *n == 0) break;
    back.insert(back.end(), buf, buf + *n);
  }
  writer.join();
  if (!ended) return std::unexpected(ended.error());
  return back;
}

struct Setup {
  std::string security;  // "noise", "tls" or "quic", as peer.mjs takes it
  bool websocket;
  bool retry = false;  // QUIC: every inbound handshake must first answer a Retry
};

class Interop : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::filesystem::path(VARBO_INTEROP_DIR) / "node_modules")) {
      GTEST_SKIP() << "js-libp2p is not installed: run `npm ci` in tests/interop (scripts/test does).";
    }
    HostConfig config;  // a fresh RSA-2048 identity, as the program runs
    config.listenAddrs = {GetParam().security == "quic" ? "/ip4/127.0.0.1/udp/0/quic-v1"
                          : GetParam().websocket       ? "/ip4/127.0.0.1/tcp/0/ws"
                                                       : "/ip4/127.0.0.1/tcp/0"};
    config.securityProtocols = {GetParam().security == "tls" ? "/tls/1.0.0" : "/noise"};
    if (GetParam().retry) config.quicRetryFrom = 0;
    auto host = Host::create(config);
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    host_->setStreamHandler("/varbo/1", echo);
  }

  // A second host of ours that keeps a reservation on `relay`, once it holds.
  std::unique_ptr<Host> reservedOn(const Multiaddr& relay, std::function<void(const std::string&)> log = {}) {
    HostConfig config;
    config.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    config.securityProtocols = {GetParam().security == "tls" ? "/tls/1.0.0" : "/noise"};
    config.relays = {relay.toString()};
    config.log = std::move(log);
    auto host = Host::create(config);
    EXPECT_TRUE(host) << host.error().text();
    if (!host) return nullptr;
    (*host)->setStreamHandler("/varbo/1", echo);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& a : (*host)->listenAddrs()) {
        if (isCircuitAddr(a)) return std::move(*host);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no reservation on " << relay.toString();
    return nullptr;
  }

  // Starts a listening js peer and returns its ID and address.
  std::optional<std::pair<PeerId, Multiaddr>> startListener(NodePeer& js) {
    EXPECT_TRUE(js.started());
    auto ready = js.readLine();
    EXPECT_TRUE(ready && ready->starts_with("READY ")) << (ready ? *ready : "no output");
    if (!ready || !ready->starts_with("READY ")) return std::nullopt;
    auto space = ready->find(' ', 6);
    auto id = PeerId::parse(ready->substr(6, space - 6));
    auto addr = Multiaddr::parse(ready->substr(space + 1));
    EXPECT_TRUE(id && addr);
    if (!id || !addr) return std::nullopt;
    return std::pair{*id, *addr};
  }

  // A js peer over the parameter's transport.
  static std::unique_ptr<NodePeer> js(std::vector<std::string> args) {
    std::vector<std::string> env;
    if (GetParam().websocket) env.push_back("PEER_TRANSPORT=ws");
    return std::make_unique<NodePeer>(VARBO_INTEROP_DIR, std::move(args), "", env);
  }

  std::unique_ptr<Host> host_;
};

TEST_P(Interop, WeDialJs) {
  auto jsPeer = js({"listen", GetParam().security});
  auto peer = startListener(*jsPeer);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->second.toString().find("/ws/") != std::string::npos, GetParam().websocket) << peer->second.toString();
  ASSERT_TRUE(host_->connect({peer->first, {peer->second}}));

  auto stream = host_->newStream(peer->first, "/varbo/1");
  ASSERT_TRUE(stream) << stream.error().text();
  auto data = pattern(TRANSFER_BYTES);
  std::thread writer([&] {
    EXPECT_TRUE((*stream)->write(data));
    EXPECT_TRUE((*stream)->closeWrite());
  });
  std::vector<uint8_t> back;
  uint8_t buf[65536];
  for (;;) {
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    back.insert(back.end(), buf, buf + *n);
  }
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);

  auto info = host_->identify(peer->first);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), "/varbo/1"), info->protocols.end());
  EXPECT_FALSE(info->agentVersion.empty());
  auto rtt = host_->ping(peer->first);
  EXPECT_TRUE(rtt) << rtt.error().text();

  // And js identified us on the same connection.
  ASSERT_TRUE(jsPeer->send("peerinfo " + host_->peerId().toString()));
  auto line = jsPeer->readLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("/varbo/1"), std::string::npos) << *line;
  EXPECT_NE(line->find("agent=varbo/2.0"), std::string::npos) << *line;
}

// What the sync protocol writes before it closes its stream, the goodbye last, reaches a js peer that
// reads slowly, and then the end of the stream: closing must not throw away what is on its way.
TEST_P(Interop, LastMessageAndTheEndReachASlowJsReader) {
  auto jsPeer = js({"listen", GetParam().security});
  auto peer = startListener(*jsPeer);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(host_->connect({peer->first, {peer->second}}));
  auto stream = host_->newStream(peer->first, "/varbo/last");
  ASSERT_TRUE(stream) << stream.error().text();
  const std::string body(1536 * 1024, 'x');  // more than a stream's window: some is still on its way at the close
  const std::string goodbye = "goodbye\n";
  {
    P2pByteStream other(*stream);
    for (const std::string* text : {&body, &goodbye}) {
      ASSERT_TRUE(other.write(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()),
                              std::chrono::seconds(120)));
    }
    other.close();
  }
  stream->reset();
  auto line = jsPeer->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "LAST " + std::to_string(body.size() + goodbye.size()) + R"( "goodbye\n" end)");
}

TEST_P(Interop, JsDialsUs) {
  auto addr = host_->listenAddrs().at(0).withPeerId(host_->peerId());
  auto jsPeer = js({"dial", GetParam().security, addr.toString(), std::to_string(TRANSFER_BYTES)});
  ASSERT_TRUE(jsPeer->started());
  auto echo = jsPeer->readLine();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "ECHO OK " + std::to_string(TRANSFER_BYTES));
  auto ping = jsPeer->readLine();
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->starts_with("PING OK")) << *ping;
  auto info = jsPeer->readLine();
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("/varbo/1"), std::string::npos) << *info;
  EXPECT_NE(info->find("/ipfs/id/1.0.0"), std::string::npos) << *info;
}

TEST_P(Interop, WrongPeerIdIsRefused) {
  auto jsPeer = js({"listen", GetParam().security});
  auto peer = startListener(*jsPeer);
  ASSERT_TRUE(peer);
  auto impostor = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto result = host_->connect({impostor, {peer->second.withoutPeerId()}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("not the expected"), std::string::npos) << result.error().text();
  EXPECT_FALSE(host_->isConnected(peer->first));
}

// The relay runs over TCP, so its cases take the secure channels only.
class InteropRelay : public Interop {};

TEST_P(InteropRelay, OurHostsMeetThroughAJsRelay) {
  NodePeer js(VARBO_INTEROP_DIR, {"relay", GetParam().security});
  auto relay = startListener(js);
  ASSERT_TRUE(relay);
  auto b = reservedOn(relay->second);
  ASSERT_TRUE(b);
  auto circuit = *Multiaddr::parse(relay->second.toString() + "/p2p-circuit");
  ASSERT_TRUE(host_->connect({b->peerId(), {circuit}}));
  auto data = pattern(TRANSFER_BYTES);
  auto there = echoThrough(*host_, b->peerId(), data);
  ASSERT_TRUE(there) << there.error().text();
  EXPECT_EQ(there->size(), data.size());
  EXPECT_TRUE(*there == data);
  auto back = echoThrough(*b, host_->peerId(), data);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);

  // A js host dials our reserved host through the same relay.
  NodePeer dialler(VARBO_INTEROP_DIR, {"dial", GetParam().security, circuit.withPeerId(b->peerId()).toString(), "1048576"});
  auto echo = dialler.readLine();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "ECHO OK 1048576");
}

TEST_P(InteropRelay, JsRelaysDataLimitEndsTheConnection) {
  constexpr uint64_t LIMIT = 256 * 1024;
  NodePeer js(VARBO_INTEROP_DIR, {"relay", GetParam().security, std::to_string(LIMIT)});
  auto relay = startListener(js);
  ASSERT_TRUE(relay);
  std::mutex mutex;
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  auto b = reservedOn(relay->second, log);
  ASSERT_TRUE(b);
  auto circuit = *Multiaddr::parse(relay->second.toString() + "/p2p-circuit");
  ASSERT_TRUE(host_->connect({b->peerId(), {circuit}}));
  // Well below the limit passes; far beyond it cannot. b sends, so its end (which learnt the limit
  // from the relay's stop request) is the one to reach it; its side of the upgrade may end just after ours.
  for (int i = 0; i < 2400 && !b->isConnected(host_->peerId()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto small = pattern(16 * 1024);
  auto there = echoThrough(*b, host_->peerId(), small);
  ASSERT_TRUE(there) << there.error().text();
  EXPECT_TRUE(*there == small);
  auto big = echoThrough(*b, host_->peerId(), pattern(TRANSFER_BYTES));
  EXPECT_FALSE(big && big->size() == TRANSFER_BYTES);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool said = false;
  while (!said && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      for (const auto& l : lines) said = said || l.find("limit of " + std::to_string(LIMIT) + " bytes") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(said);
}

std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
  return info.param.security + (info.param.websocket ? "_ws" : "") + (info.param.retry ? "_retry" : "");
}

INSTANTIATE_TEST_SUITE_P(SecureChannels, InteropRelay, ::testing::Values(Setup{"noise", false}, Setup{"tls", false}),
                         setupName);
INSTANTIATE_TEST_SUITE_P(Transports, Interop,
                         ::testing::Values(Setup{"noise", false}, Setup{"tls", false}, Setup{"quic", false},
                                           Setup{"quic", false, true}, Setup{"noise", true}),
                         setupName);

}  // namespace
}  // namespace varbo::p2p

// Under LeakSanitizer: OpenSSL keeps a 904-byte error state per thread, freed when the thread ends;
// a connection thread still winding down when the process exits (after OpenSSL's own clean-up has
// dropped its thread key) leaves it unreachable, and the report's stack stops inside libcrypto, so
// it cannot be told apart more narrowly. The p2p unit tests run the same TLS code with the check.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }
