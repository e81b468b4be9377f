// Two of our hosts over real loopback QUIC: the handshake with its peer check, QUIC's own streams
// under the host's stream API, and the limits a silent or hostile peer meets.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "p2p/host.h"
#include "p2p/quic_transport.h"
#include "tests/unit/p2p/host_support.h"

namespace varbo::p2p {
namespace {

using Clock = std::chrono::steady_clock;

using testing::echo;
using testing::infoOf;
using testing::readAll;

HostConfig quicConfig() { return testing::loopbackConfig({"/ip4/127.0.0.1/udp/0/quic-v1"}); }

std::unique_ptr<Host> makeHost(HostConfig config = quicConfig()) { return testing::makeHost(std::move(config)); }

// The listener registers a connection a moment after the dialler does: wait for it to see the dialler.
bool seesPeer(const Host& host, const PeerId& peer) {
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
    if (host.isConnected(peer)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 16));
  return data;
}

TEST(Quic, ListensAndAnnouncesQuicAddresses) {
  HostConfig config;  // the default set: TCP and QUIC on both families
  config.identity = PrivateKey::generateEd25519();
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  bool tcp = false, quic = false;
  for (const auto& a : host->listenAddrs()) {
    auto text = a.toString();
    EXPECT_EQ(text.find("/udp/0/"), std::string::npos) << text;
    if (text.starts_with("/ip4/127.0.0.1/tcp/")) tcp = true;
    if (text.starts_with("/ip4/127.0.0.1/udp/") && text.ends_with("/quic-v1")) quic = true;
  }
  EXPECT_TRUE(tcp);
  EXPECT_TRUE(quic);
}

TEST(Quic, StreamsBothWaysConcurrentlyWithIdentifyAndPing) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  for (auto* h : {a.get(), b.get()}) h->setStreamHandler("/echo/1", echo);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  ASSERT_TRUE(a->connect(infoOf(*b)));  // at once: the connection exists
  EXPECT_EQ(a->connectionCount(), 1u);
  ASSERT_TRUE(seesPeer(*b, a->peerId()));

  // Several streams at once, each way, over the one connection a made; sizes straddle the windows.
  constexpr int PER_SIDE = 4;
  std::vector<std::thread> workers;
  std::atomic<int> intact{0};
  for (int i = 0; i < 2 * PER_SIDE; ++i) {
    workers.emplace_back([&, i] {
      Host& from = i < PER_SIDE ? *a : *b;
      Host& to = i < PER_SIDE ? *b : *a;
      auto data = pattern((i % PER_SIDE) * 1536 * 1024 + 100 + static_cast<size_t>(i), static_cast<uint8_t>(i));
      auto s = from.newStream(to.peerId(), "/echo/1");
      ASSERT_TRUE(s) << s.error().text();
      std::thread writer([&] {
        EXPECT_TRUE((*s)->write(data));
        EXPECT_TRUE((*s)->closeWrite());
      });
      if (readAll(**s) == data) ++intact;
      writer.join();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(intact.load(), 2 * PER_SIDE);
  EXPECT_EQ(a->connectionCount(), 1u);

  auto info = a->identify(b->peerId());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->listenAddrs, b->listenAddrs());
  ASSERT_TRUE(info->observedAddr);
  EXPECT_TRUE(info->observedAddr->toString().starts_with("/ip4/127.0.0.1/udp/")) << info->observedAddr->toString();
  EXPECT_TRUE(b->identify(a->peerId()));
  EXPECT_TRUE(a->ping(b->peerId()));
  EXPECT_TRUE(b->ping(a->peerId()));
}

TEST(Quic, ResetAndEarlyEndReachThePeer) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  std::promise<std::string> seen;
  b->setStreamHandler("/hold/1", [&](std::shared_ptr<Stream> s) {
    auto n = readAll(*s).size();
    uint8_t byte;
    auto after = s->read(std::span(&byte, 1));
    seen.set_value(std::to_string(n) + (after ? " end" : " " + after.error().text()));
  });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  auto s = a->newStream(b->peerId(), "/hold/1");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(pattern(1000, 1)));
  (*s)->reset();
  EXPECT_FALSE((*s)->write(pattern(10, 2)));
  EXPECT_FALSE((*s)->read(std::span<uint8_t>()));
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto text = got.get();
  EXPECT_NE(text.find("The stream was reset."), std::string::npos) << text;  // never a clean end
}

TEST(Quic, WrongPeerIsRefusedAndTcpComesFirst) {
  auto config = quicConfig();
  config.listenAddrs.push_back("/ip4/127.0.0.1/tcp/0");
  auto a = makeHost();
  auto b = makeHost(config);
  ASSERT_TRUE(a && b);
  auto quicOnly = b->listenAddrs();
  std::erase_if(quicOnly, [](const Multiaddr& m) { return !m.toString().ends_with("/quic-v1"); });
  ASSERT_EQ(quicOnly.size(), 1u);
  auto impostor = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto wrong = a->connect({impostor, quicOnly});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("not the expected"), std::string::npos) << wrong.error().text();
  EXPECT_FALSE(a->isConnected(impostor));
  EXPECT_FALSE(b->isConnected(a->peerId()));

  // Given both, the QUIC address listed first, the dialler takes TCP.
  std::vector<Multiaddr> both = quicOnly;
  for (auto& m : b->listenAddrs()) {
    if (m.toString().find("/tcp/") != std::string::npos) both.push_back(m);
  }
  b->setStreamHandler("/echo/1", echo);
  ASSERT_TRUE(a->connect({b->peerId(), both}));
  ASSERT_TRUE(seesPeer(*b, a->peerId()));
  auto info = b->identify(a->peerId());
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE(info->observedAddr);
  EXPECT_NE(info->observedAddr->toString().find("/tcp/"), std::string::npos) << info->observedAddr->toString();
}

TEST(Quic, EmptyAndStrayDatagramsAreIgnored) {
  auto b = makeHost();
  ASSERT_TRUE(b);
  auto target = quicEndpoint(b->listenAddrs().at(0));
  ASSERT_TRUE(target);
  asio::io_context io;
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::vector<std::vector<uint8_t>> datagrams{
      {},                                       // empty
      {0xc0},                                   // a long header cut short
      {0xc0, 0, 0, 0, 1, 0xff},                 // version 1, a connection ID longer than the datagram
      {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9},        // a short header for no connection of ours
      std::vector<uint8_t>(1200, 0xc3),         // an Initial's size, garbage inside
  };
  for (const auto& d : datagrams) stranger.send_to(asio::buffer(d), *target);
  auto a = makeHost();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->connect(infoOf(*b)));
  EXPECT_TRUE(a->ping(b->peerId()));
}

TEST(Quic, SilentPeerMeetsTheDeadline) {
  // A UDP socket that takes every packet and never answers.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = silent.local_endpoint().port();
  auto config = quicConfig();
  config.handshakeTimeout = std::chrono::milliseconds(600);
  auto a = makeHost(config);
  ASSERT_TRUE(a);
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto addr = Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
  ASSERT_TRUE(addr);
  // Both limits end the attempt: the caller's deadline, and the host's handshake limit without one.
  auto failed = a->connect({someone, {*addr}}, Clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("timed out"), std::string::npos) << failed.error().text();
  failed = a->connect({someone, {*addr}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("timed out"), std::string::npos) << failed.error().text();
  EXPECT_EQ(a->connectionCount(), 0u);
  // The packets did arrive: the peer was reached and stayed silent.
  EXPECT_GT(silent.available(), 0u);
}

TEST(Quic, AReaderThatGoesAwayEndsThePeersWriter) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  std::promise<bool> wrote;
  b->setStreamHandler("/blast/1", [&](std::shared_ptr<Stream> s) {
    std::vector<uint8_t> data(64u << 20, 0x17);  // far beyond every window and buffer
    wrote.set_value(static_cast<bool>(s->write(data)));
  });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  {
    auto s = a->newStream(b->peerId(), "/blast/1");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->closeWrite());
    uint8_t first[1000];
    ASSERT_TRUE(readExact(**s, first));
  }  // dropped, closed for writing: the rest is refused
  auto done = wrote.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(a->isConnected(b->peerId()));
  EXPECT_TRUE(a->ping(b->peerId()));
}

// Client Initials of distinct connection attempts, as our dialler sends them, caught before any answer.
std::vector<std::vector<uint8_t>> clientInitials(size_t count) {
  asio::io_context io;
  asio::ip::udp::socket catcher(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto dialler = QuicEndpoint::create(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), {}, nullptr);
  EXPECT_TRUE(dialler);
  std::vector<std::vector<uint8_t>> out;
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  while (dialler && out.size() < count) {
    (void)(*dialler)->dial(catcher.local_endpoint(), someone, Clock::now() + std::chrono::milliseconds(50));
    // The first datagram of each attempt; retransmissions of it repeat its connection ID.
    std::vector<uint8_t> first(65536);
    first.resize(catcher.receive(asio::buffer(first)));
    while (catcher.available() > 0) {
      std::vector<uint8_t> ignored(65536);
      catcher.receive(asio::buffer(ignored));
    }
    out.push_back(std::move(first));
  }
  return out;
}

TEST(Quic, SilentHandshakesFromOneAddressHoldFewSlots) {
  auto config = quicConfig();
  config.handshakeTimeout = std::chrono::seconds(4);
  auto b = makeHost(config);
  ASSERT_TRUE(b);
  auto target = quicEndpoint(b->listenAddrs().at(0));
  ASSERT_TRUE(target);
  // Twelve handshakes begun from one socket, none continued.
  asio::io_context io;
  asio::ip::udp::socket attacker(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (const auto& initial : clientInitials(12)) attacker.send_to(asio::buffer(initial), *target);
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && b->stats().resources.refusals < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(b->stats().resources.handshakes, RM_ADDR_HANDSHAKES);
  EXPECT_EQ(b->stats().resources.refusals, 12 - RM_ADDR_HANDSHAKES);
  // The handshake limit frees them, and an honest peer gets in afterwards.
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && b->stats().resources.handshakes > 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(b->stats().resources.handshakes, 0u);
  auto a = makeHost();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->connect(infoOf(*b)));
}

TEST(Quic, ClosingAHostEndsThePeersConnection) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(a && b);
  std::promise<std::string> ended;
  b->setStreamHandler("/hold/1", [&](std::shared_ptr<Stream> s) {
    uint8_t buf[16];
    auto n = s->read(buf);
    ended.set_value(n ? "read " + std::to_string(*n) : n.error().text());
  });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  auto s = a->newStream(b->peerId(), "/hold/1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(a->close());
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto text = got.get();
  EXPECT_TRUE(text == "read 0" || text.find("closed") != std::string::npos) << text;
  EXPECT_FALSE(b->isConnected(a->peerId()));
}

}  // namespace
}  // namespace varbo::p2p
