// Two of our hosts over real loopback TCP: Noise, yamux, protocol negotiation, identify and ping.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <thread>

#include "p2p/host.h"
#include "tests/unit/p2p/host_support.h"

namespace varbo::p2p {
namespace {

using testing::echo;
using testing::infoOf;
using testing::loopbackConfig;
using testing::makeHost;
using testing::readAll;
using testing::SilentServer;

TEST(Host, ListensOnWildcardsWithRealPorts) {
  // Passing this config explicitly bypasses the loopback, Ed25519 default of makeHost, so
  // Host::create has to supply both the addresses and the identity.
  HostConfig config;  // the default addresses, a fresh RSA-2048 identity
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  // An RSA public key is too long to be inlined in a peer ID, so the ID is a SHA-256 multihash,
  // which in base58 starts with "Qm".
  EXPECT_TRUE(host->peerId().toString().starts_with("Qm"));
  EXPECT_EQ(host->publicKey().type(), KeyType::RSA);
  bool loopback4 = false;
  for (const auto& a : host->listenAddrs()) {
    auto text = a.toString();
    EXPECT_EQ(text.find("0.0.0.0"), std::string::npos);
    // Port 0 asks the system for a free port. The listed address must carry the port actually
    // bound, or infoOf would hand out addresses nobody can dial.
    EXPECT_EQ(text.find("/tcp/0"), std::string::npos) << text;
    if (text.starts_with("/ip4/127.0.0.1/tcp/")) loopback4 = true;
  }
  EXPECT_TRUE(loopback4);
}

TEST(Host, ListenFailures) {
  // This host stays alive for the whole test, since its listener is what keeps the port busy.
  auto taken = makeHost();
  ASSERT_TRUE(taken);
  auto busy = taken->listenAddrs().at(0).toString();
  auto config = loopbackConfig();
  config.listenAddrs = {busy};
  auto refused = Host::create(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Could not listen on " + busy)) << refused.error().text();
  // One address that binds is enough.
  config.listenAddrs = {busy, "/ip4/127.0.0.1/tcp/0"};
  auto partly = Host::create(config);
  ASSERT_TRUE(partly) << partly.error().text();
  // The busy address is left out of the list rather than reported as if it were bound.
  EXPECT_EQ((*partly)->listenAddrs().size(), 1u);
  config.listenAddrs = {"/ip4/127.0.0.1/udp/0"};  // bare UDP: no transport of ours
  EXPECT_FALSE(Host::create(config));
}

TEST(Host, StreamsBothWaysWithIdentifyAndPing) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  for (auto* h : {a.get(), b.get()}) h->setStreamHandler("/echo/1", echo);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  ASSERT_TRUE(a->connect(infoOf(*b)));  // at once: the connection exists
  EXPECT_EQ(a->connectionCount(), 1u);

  // At 3 MiB + 17 the payload is far larger than yamux's 256 KiB initial window, so the transfer
  // completes only if window updates flow both ways. The extra 17 bytes leave an uneven tail.
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  // The bytes run 7, 38, 69 and so on, wrapping at 256. As 31 is odd, the pattern takes 256 bytes
  // to repeat, so a small shift in the data shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  auto ab = a->newStream(b->peerId(), "/echo/1");
  ASSERT_TRUE(ab) << ab.error().text();
  EXPECT_EQ((*ab)->direction(), Direction::Outbound);
  EXPECT_EQ((*ab)->remotePeer(), b->peerId());
  // The echo handler replies only after it has read the end of the stream, so closeWrite must
  // follow the write, or readAll below would keep waiting. The lambda borrows ab and data, hence
  // the join before they go out of scope.
  std::thread writer([&] { ASSERT_TRUE((*ab)->write(data)); ASSERT_TRUE((*ab)->closeWrite()); });
  EXPECT_EQ(readAll(**ab), data);
  writer.join();

  // b opens towards a over the connection a made.
  auto ba = b->newStream(a->peerId(), "/echo/1");
  ASSERT_TRUE(ba) << ba.error().text();
  // One thread is enough here: the handler sends nothing until closeWrite has ended its reading.
  ASSERT_TRUE((*ba)->write(std::span(data).first(1000)));
  ASSERT_TRUE((*ba)->closeWrite());
  EXPECT_EQ(readAll(**ba), std::vector<uint8_t>(data.begin(), data.begin() + 1000));

  auto info = a->identify(b->peerId());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->agentVersion, "varbo/2.0");
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), "/echo/1"), info->protocols.end());
  EXPECT_EQ(info->listenAddrs, b->listenAddrs());
  ASSERT_TRUE(info->observedAddr);
  // The observed address is a's own end of the connection as b sees it, so only the loopback
  // prefix is predictable, not the port.
  EXPECT_TRUE(info->observedAddr->toString().starts_with("/ip4/127.0.0.1/tcp/"));
  EXPECT_TRUE(b->identify(a->peerId()));
  EXPECT_TRUE(a->ping(b->peerId()));
  EXPECT_TRUE(b->ping(a->peerId()));
}

TEST(Host, TlsChannelBothWaysAndWrongPeer) {
  auto config = loopbackConfig();
  config.securityProtocols = {"/tls/1.0.0"};
  auto a = makeHost(config);
  // The config is reused for b, so it needs a new key; otherwise both hosts would have the same
  // peer ID.
  config.identity = PrivateKey::generateEd25519();
  auto b = makeHost(config);
  ASSERT_TRUE(a && b);
  for (auto* h : {a.get(), b.get()}) h->setStreamHandler("/echo/1", echo);
  auto impostor = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  // The addresses really are b's, but the ID belongs to a key no host here holds. The dial reaches
  // b and must fail when the handshake shows another key.
  auto wrong = a->connect({impostor, b->listenAddrs()});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("not the expected"), std::string::npos) << wrong.error().text();
  ASSERT_TRUE(a->connect(infoOf(*b)));
  std::vector<uint8_t> data(1024 * 1024 + 3, 0x5a);
  // The second pass opens its stream from b, over the connection that a dialled.
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    auto s = from->newStream(to->peerId(), "/echo/1");
    ASSERT_TRUE(s) << s.error().text();
    std::thread writer([&] { ASSERT_TRUE((*s)->write(data)); ASSERT_TRUE((*s)->closeWrite()); });
    EXPECT_EQ(readAll(**s), data);
    writer.join();
  }
  EXPECT_TRUE(b->identify(a->peerId()));
}

TEST(Host, ConnectionManagerTrimsByWatermarksSparingProtectedPeers) {
  auto config = loopbackConfig();
  config.connectionsLowWater = 1;
  config.connectionsHighWater = 2;
  auto a = makeHost(config);
  auto b = makeHost();
  auto c = makeHost();
  auto d = makeHost();
  ASSERT_TRUE(a && b && c && d);
  // The handler reads until a ends the stream or it fails, so a stream opened to it stays open
  // while the connections around it are trimmed.
  for (auto* h : {c.get(), d.get()}) h->setStreamHandler("/hold/1", [](std::shared_ptr<Stream> s) { (void)readAll(*s); });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  ASSERT_TRUE(a->connect(infoOf(*c)));
  // Two connections equal the high mark without exceeding it, so nothing is trimmed yet.
  EXPECT_EQ(a->connectionCount(), 2u);
  ASSERT_TRUE(a->connect(infoOf(*d)));  // over the high mark: down to the low mark, oldest first
  EXPECT_EQ(a->connectionCount(), 1u);
  EXPECT_FALSE(a->isConnected(b->peerId()));
  EXPECT_FALSE(a->isConnected(c->peerId()));
  EXPECT_TRUE(a->isConnected(d->peerId()));
  // An open stream does not keep a connection: it only goes after those without streams.
  auto held = a->newStream(d->peerId(), "/hold/1");
  ASSERT_TRUE(held);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  ASSERT_TRUE(a->connect(infoOf(*c)));  // the newest is spared
  // The third connection passes the high mark of 2, and trimming aims for 1. Dropping b, which has
  // no stream, leaves two, so d goes as well despite its open stream.
  EXPECT_EQ(a->connectionCount(), 1u);
  EXPECT_FALSE(a->isConnected(b->peerId()));
  EXPECT_FALSE(a->isConnected(d->peerId()));
  EXPECT_TRUE(a->isConnected(c->peerId()));
  // A protected peer keeps its connection, however far over the marks.
  std::optional<Host::Protection> keep = a->protectWhile(c->peerId(), "/varbo/1");
  EXPECT_TRUE(a->isProtected(c->peerId()));
  auto onC = a->newStream(c->peerId(), "/hold/1");
  ASSERT_TRUE(onC);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  ASSERT_TRUE(a->connect(infoOf(*d)));
  // The low mark of 1 is out of reach here: c is protected and d is the newest, which leaves only
  // b to drop.
  EXPECT_EQ(a->connectionCount(), 2u);
  EXPECT_TRUE(a->isConnected(c->peerId()));
  EXPECT_TRUE(a->isConnected(d->peerId()));
  EXPECT_FALSE(a->isConnected(b->peerId()));
  // Protections nest by tag; dropping the guard ends this one.
  a->protect(c->peerId(), "other");
  // The return value tells whether the peer is still protected under another tag, here the guard's
  // "/varbo/1".
  EXPECT_TRUE(a->unprotect(c->peerId(), "other"));  // still protected by the guard
  keep.reset();
  EXPECT_FALSE(a->isProtected(c->peerId()));
  ASSERT_TRUE(a->connect(infoOf(*b)));
  // With the guard gone, the stream still open on c does not save it. Both c and d are dropped,
  // and b stays as the newest.
  EXPECT_EQ(a->connectionCount(), 1u);
  EXPECT_FALSE(a->isConnected(c->peerId()));
  EXPECT_TRUE(a->isConnected(b->peerId()));
}

TEST(Host, InboundStreamsReportDirectionAndPeer) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  // The handler runs apart from the test's thread, so the promise both carries its findings over
  // and makes the test wait for them. It can be set only once, so the test opens a single stream.
  std::promise<std::pair<Direction, PeerId>> seen;
  b->setStreamHandler("/who/1", [&](std::shared_ptr<Stream> s) {
    seen.set_value({s->direction(), s->remotePeer()});
    (void)s->close();
  });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  auto s = a->newStream(b->peerId(), "/who/1");
  ASSERT_TRUE(s);
  auto got = seen.get_future().get();
  EXPECT_EQ(got.first, Direction::Inbound);
  EXPECT_EQ(got.second, a->peerId());
  uint8_t byte;
  auto n = (*s)->read(std::span(&byte, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // the handler's close reads as the end of the stream
}

TEST(Host, ManyConcurrentStreams) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  b->setStreamHandler("/echo/1", echo);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      auto s = a->newStream(b->peerId(), "/echo/1");
      if (!s) return;
      // Each stream has its own length and fill byte; number 5 sends 100005 bytes of value 5. Data
      // crossing between streams would therefore fail the comparison.
      std::vector<uint8_t> data(100000 + i, static_cast<uint8_t>(i));
      std::thread w([&] { (void)(*s)->write(data); (void)(*s)->closeWrite(); });
      // The threads only count successes. A stream that fails to open or returns the wrong data
      // leaves the total below 24, which is checked after all have joined.
      if (readAll(**s) == data) ++good;
      w.join();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 24);
}

TEST(Host, RefusesWrongPeerIdAndUnknownProtocol) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  auto impostor = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto wrong = a->connect({impostor, b->listenAddrs()});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("not the expected"), std::string::npos) << wrong.error().text();
  EXPECT_FALSE(a->isConnected(impostor));

  ASSERT_TRUE(a->connect(infoOf(*b)));
  auto s = a->newStream(b->peerId(), "/nobody/1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "The peer supports none of the protocols /nobody/1.");
  // The refused dial left no connection to this ID, so there is nothing to open a stream on.
  auto none = a->newStream(impostor, "/echo/1");
  EXPECT_FALSE(none);

  auto again = a->connect({b->peerId(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
  EXPECT_TRUE(again);  // already connected: returns at once, without dialling
  // A fresh host is needed for the next dials: a is already connected to b and would return before
  // looking at the address.
  auto c = makeHost();
  auto viaWt = c->connect({b->peerId(), {*Multiaddr::parse("/dns4/localhost/udp/1/quic-v1/webtransport")}});
  ASSERT_FALSE(viaWt);
  EXPECT_NE(viaWt.error().text().find("not supported"), std::string::npos);
  // A DNS name of the loopback address (from the hosts file) is resolved and dialled.
  auto port = b->listenAddrs().at(0).components().at(1).value;
  // The multiaddr holds the TCP port as two bytes, high byte first: 0x9C 0x40 gives (156 << 8) |
  // 64 = 40000.
  auto byName = c->connect({b->peerId(), {*Multiaddr::parse("/dns4/localhost/tcp/" + std::to_string((port[0] << 8) | port[1]))}});
  EXPECT_TRUE(byName) << byName.error().text();
}

TEST(Host, SilentPeerEndsDialAtItsDeadline) {
  // Declared before the host so that it is destroyed after it: the server's destructor waits for
  // its reading thread, which ends once the dialler's side is closed.
  SilentServer server;
  auto config = loopbackConfig();
  config.handshakeTimeout = std::chrono::milliseconds(300);
  auto a = makeHost(config);
  ASSERT_TRUE(a);
  // Any valid ID will do, because the server never answers and the handshake does not get as far
  // as comparing keys.
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto result = a->connect({someone, {*Multiaddr::parse(server.addr())}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "The connection timed out.");
}

TEST(Host, CallersDeadlineCutsTheHandshakeShort) {
  SilentServer server;
  auto config = loopbackConfig();
  config.handshakeTimeout = std::chrono::hours(1);  // only the caller's deadline can end this dial
  auto a = makeHost(config);
  ASSERT_TRUE(a);
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  // The deadline is an absolute time on the steady clock, unlike handshakeTimeout, which is a
  // duration. Whichever ends the dial, the error text is the same.
  auto result = a->connect({someone, {*Multiaddr::parse(server.addr())}},
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "The connection timed out.");
}

TEST(Host, CloseEndsStreamsAndHandlers) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  std::promise<bool> handlerSawError;
  b->setStreamHandler("/hold/1", [&](std::shared_ptr<Stream> s) {
    uint8_t buf[16];
    auto n = s->read(buf);  // blocks until the host closes
    // A failed read gives an empty result, while an orderly end of stream gives 0 bytes. Only the
    // failure sets this to true.
    handlerSawError.set_value(!n);
  });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  auto s = a->newStream(b->peerId(), "/hold/1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(b->close());
  EXPECT_TRUE(handlerSawError.get_future().get());
  uint8_t buf[4];
  // The far side must also see an error, not a clean end: a read of 0 bytes would count as success
  // and fail this check.
  EXPECT_FALSE((*s)->read(buf));
}

}  // namespace
}  // namespace varbo::p2p
