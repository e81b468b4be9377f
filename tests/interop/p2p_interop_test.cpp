// Our host against js-libp2p from npm (tests/interop/package-lock.json): dialling both ways over
// loopback TCP or WebSocket with Noise or TLS and yamux, a "/varbo/1" stream carrying 16 MiB each way,
// identify and ping.

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "p2p/host.h"
#include "tests/interop/node_peer.h"

namespace varbo::p2p {
namespace {

using testing::NodePeer;

constexpr size_t TRANSFER_BYTES = 16 * 1024 * 1024;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

struct Setup {
  std::string security;  // "noise" or "tls", as peer.mjs takes it
  bool websocket;
};

class Interop : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::filesystem::path(VARBO_INTEROP_DIR) / "node_modules")) {
      GTEST_SKIP() << "js-libp2p is not installed: run `npm ci` in tests/interop (scripts/test does).";
    }
    HostConfig config;  // a fresh RSA-2048 identity, as the program runs
    config.listenAddrs = {GetParam().websocket ? "/ip4/127.0.0.1/tcp/0/ws" : "/ip4/127.0.0.1/tcp/0"};
    config.securityProtocols = {GetParam().security == "tls" ? "/tls/1.0.0" : "/noise"};
    auto host = Host::create(config);
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    host_->setStreamHandler("/varbo/1", [](std::shared_ptr<Stream> s) {
      std::vector<uint8_t> all;
      uint8_t buf[65536];
      for (;;) {
        auto n = s->read(buf);
        if (!n || *n == 0) break;
        all.insert(all.end(), buf, buf + *n);
      }
      if (s->write(all)) (void)s->close();
    });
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

INSTANTIATE_TEST_SUITE_P(SecureChannels, Interop,
                         ::testing::Values(Setup{"noise", false}, Setup{"tls", false}, Setup{"noise", true}),
                         [](const auto& info) { return info.param.security + (info.param.websocket ? "_ws" : ""); });

}  // namespace
}  // namespace varbo::p2p
