// Hostile peers over real loopback TCP: what they can make us hold, and that closing never waits on them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/host.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/tcp_conn.h"
#include "p2p/varint.h"
#include "tests/unit/p2p/host_support.h"
#include "p2p/yamux.h"
#include "util/thread_start.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BY_CLANG 1
#endif
#endif
#ifndef SANITIZED_BY_CLANG
#define SANITIZED_BY_CLANG 0
#endif

namespace varbo::p2p {
namespace {

using namespace std::chrono_literals;

// A wait that a hang turns into a failed test rather than a test that never ends (a hung thread
// cannot be joined, so the process ends here).
void finishesOrDie(std::future<void>& done, const char* what) {
  if (done.wait_for(60s) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not finish within 60 s\n", what);
  std::_Exit(1);
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; !condition();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int listenLoopback(sockaddr_in& addr) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return listener;
}

// A socket to `port` on 127.0.0.1 from `source` (another loopback address stands for another machine),
// with a small receive buffer so that a peer that does not read stalls the sender soon.
int dialFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// {our end, the hostile peer's end} of a loopback TCP connection.
std::pair<int, int> tcpPair() {
  sockaddr_in addr;
  int listener = listenLoopback(addr);
  int peer = dialFrom("127.0.0.1", ntohs(addr.sin_port));
  int ours = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {ours, peer};
}

bool sendAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

std::vector<uint8_t> frame(const YamuxHeader& h) {
  auto b = encodeYamuxHeader(h);
  return {b.begin(), b.end()};
}

TEST(HostileYamux, PingFloodFromAPeerThatNeverReadsEndsTheSession) {
  auto [ours, peer] = tcpPair();
  auto session = YamuxSession::create(std::make_unique<TcpConn>(ours, Multiaddr{}, Multiaddr{}), false);
  std::promise<std::string> closed;
  ASSERT_TRUE(session->start(nullptr, [&](const std::string& reason) { closed.set_value(reason); }));
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < 4096; ++i) {
    auto f = frame({YamuxType::Ping, yamux_flag::SYN, 0, i});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // 64 MiB of pings whose answers would pile up in our queue; we hang up long before.
  for (size_t sent = 0; sent < (64u << 20) && sendAll(peer, burst); sent += burst.size()) {
  }
  auto reason = closed.get_future();
  ASSERT_EQ(reason.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "The peer does not read what we send.");
  session->close();
  ::close(peer);
}

TEST(HostileYamux, CloseCutsAWriterBlockedOnAPeerThatNeverReads) {
  auto [ours, peer] = tcpPair();
  auto session = YamuxSession::create(std::make_unique<TcpConn>(ours, Multiaddr{}, Multiaddr{}), false);
  ASSERT_TRUE(session->start(nullptr, nullptr));
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  // The peer acknowledges our stream with a 64 MiB window, then reads nothing.
  ASSERT_TRUE(sendAll(peer, frame({YamuxType::WindowUpdate, yamux_flag::ACK, (*stream)->id(), 64u << 20})));
  std::promise<bool> wrote;
  std::thread writer([&, s = *stream] {
    std::vector<uint8_t> data(64u << 20, 0x42);
    wrote.set_value(static_cast<bool>(s->write(data)));
  });
  std::this_thread::sleep_for(300ms);  // lets the writer fill the socket; the test holds either way
  auto done = std::async(std::launch::async, [&] { session->close(); });
  finishesOrDie(done, "close()");
  EXPECT_FALSE(wrote.get_future().get());
  writer.join();
  ::close(peer);
}

// The hostile end of a yamux session that takes every frame we send (so the connection never
// stalls) and answers nothing unless told to: it grants no credit and never ends a stream.
struct SilentYamuxPeer {
  explicit SilentYamuxPeer(int fd) : fd(fd) {
    reader = std::thread([this] {
      std::vector<uint8_t> in;
      uint8_t buf[65536];
      for (ssize_t n; (n = ::recv(this->fd, buf, sizeof buf, 0)) > 0;) {
        in.insert(in.end(), buf, buf + n);
        while (in.size() >= YAMUX_HEADER_SIZE) {
          auto h = decodeYamuxHeader(std::span<const uint8_t, YAMUX_HEADER_SIZE>(in.data(), YAMUX_HEADER_SIZE));
          if (!h) return;
          size_t size = YAMUX_HEADER_SIZE + (h->type == YamuxType::Data ? h->length : 0);
          if (in.size() < size) break;
          std::lock_guard lock(mutex);
          if (h->type == YamuxType::Data) received += h->length;
          if (h->flags & yamux_flag::FIN) fins.insert(h->streamId);
          if (h->flags & yamux_flag::RST) resets.insert(h->streamId);
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        }
      }
    });
  }
  ~SilentYamuxPeer() {
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
  }
  bool wasReset(uint32_t id) {
    std::lock_guard lock(mutex);
    return resets.count(id) > 0;
  }
  int fd;
  std::thread reader;
  std::mutex mutex;
  size_t received = 0;
  std::set<uint32_t> fins, resets;
};

// A peer that takes our frames but never grants more credit cannot hold a writer past its deadline,
// nor keep a stream we dropped after our FIN.
TEST(HostileYamux, APeerThatGrantsNoCreditMeetsTheWriteDeadline) {
  auto [ours, peerFd] = tcpPair();
  SilentYamuxPeer peer(peerFd);
  auto session = YamuxSession::create(std::make_unique<TcpConn>(ours, Multiaddr{}, Multiaddr{}), false);
  ASSERT_TRUE(session->start(nullptr, nullptr));
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(sendAll(peerFd, frame({YamuxType::WindowUpdate, yamux_flag::ACK, (*stream)->id(), 0})));
  (*stream)->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  auto wrote = std::async(std::launch::async, [s = *stream] {
    std::vector<uint8_t> data(2 * YAMUX_WINDOW, 0x42);  // twice the credit the peer ever gives
    return s->write(data);
  });
  if (wrote.wait_for(20s) != std::future_status::ready) {
    (*stream)->reset();  // frees the writer, so that the test can end
    FAIL() << "the writer is still waiting for credit";
  }
  auto result = wrote.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Writing the stream timed out.");

  // Another stream, closed and dropped with data the peer has taken: it is reset at its deadline,
  // the peer never having ended its side, and the session forgets it.
  auto second = session->openStream();
  ASSERT_TRUE(second);
  uint32_t id = (*second)->id();
  ASSERT_TRUE(sendAll(peerFd, frame({YamuxType::WindowUpdate, yamux_flag::ACK, id, 0})));
  (*second)->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  ASSERT_TRUE((*second)->write(std::vector<uint8_t>(1000, 0x17)));
  ASSERT_TRUE((*second)->closeWrite());
  second->reset();
  (*stream)->reset();
  stream->reset();
  EXPECT_TRUE(eventually([&] { return peer.wasReset(id) && session->streamCount() == 0; }, 20s))
      << session->streamCount() << " streams left";
  session->close();
}

TEST(HostileTcp, WritesToAPeerThatNeverReadsTimeOut) {
  auto [ours, peer] = tcpPair();
  TcpConn conn(ours, Multiaddr{}, Multiaddr{});
  conn.setWriteTimeout(300ms);
  std::vector<uint8_t> data(64u << 20);
  auto ok = conn.write(data);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "The connection timed out.");
  ::close(peer);
}

HostConfig loopbackConfig() {
  HostConfig config;
  config.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  config.identity = PrivateKey::generateEd25519();
  return config;
}

std::unique_ptr<Host> makeHost(HostConfig config = loopbackConfig()) {
  auto host = Host::create(std::move(config));
  EXPECT_TRUE(host) << host.error().text();
  return host ? std::move(*host) : nullptr;
}

PeerInfo infoOf(const Host& host) { return {host.peerId(), host.listenAddrs()}; }

uint16_t portOf(const Host& host) {
  auto port = host.listenAddrs().at(0).components().at(1).value;
  return static_cast<uint16_t>((port[0] << 8) | port[1]);
}

using testing::LogLines;

TEST(HostileHost, CloseFinishesWithAPeerThatNeverReads) {
  auto b = makeHost();
  ASSERT_TRUE(b);
  std::promise<void> blasting;
  b->setStreamHandler("/blast/1", [&](std::shared_ptr<Stream> s) {
    blasting.set_value();
    std::vector<uint8_t> data(64u << 20, 0x17);
    (void)s->write(data);
  });
  // The attacker: our own handshake code, then hand-made yamux frames, then it stops reading.
  int fd = dialFrom("127.0.0.1", portOf(*b));
  auto raw = std::make_unique<TcpConn>(fd, Multiaddr{}, Multiaddr{});
  ASSERT_TRUE(multistreamSelect(*raw, {std::string(NOISE_PROTOCOL)}));
  auto secure = noiseHandshake(std::move(raw), PrivateKey::generateEd25519(), true, b->peerId());
  ASSERT_TRUE(secure) << secure.error().text();
  auto& channel = *secure->stream;
  ASSERT_TRUE(multistreamSelect(channel, {std::string(YAMUX_PROTOCOL)}));
  ASSERT_TRUE(channel.write(frame({YamuxType::WindowUpdate, yamux_flag::SYN, 1, 64u << 20})));
  std::vector<uint8_t> proposal;
  for (std::string m : {"/multistream/1.0.0\n", "/blast/1\n"}) {
    appendVarint(proposal, m.size());
    proposal.insert(proposal.end(), m.begin(), m.end());
  }
  auto data = frame({YamuxType::Data, 0, 1, static_cast<uint32_t>(proposal.size())});
  data.insert(data.end(), proposal.begin(), proposal.end());
  ASSERT_TRUE(channel.write(data));
  ASSERT_EQ(blasting.get_future().wait_for(60s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);  // lets the handler fill the socket; the test holds either way
  auto done = std::async(std::launch::async, [&] { (void)b->close(); });
  finishesOrDie(done, "Host::close()");
}

// A forged peer with many addresses that drop every SYN (a listener whose queue is full): closing
// the host ends the dial, where it used to wait for each address in turn and then for ever.
TEST(HostileHost, CloseEndsADialStillConnecting) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto a = makeHost();
  ASSERT_TRUE(a);
  auto stalled = "/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(addr.sin_port));
  PeerInfo forged{PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey()), {}};
  for (int i = 0; i < 100; ++i) forged.addrs.push_back(*Multiaddr::parse(stalled));
  auto dial = std::async(std::launch::async, [&] { return a->connect(forged, std::chrono::steady_clock::now() + 10min); });
  std::this_thread::sleep_for(300ms);  // lets the dial start; the test holds either way
  auto closed = std::async(std::launch::async, [&] { (void)a->close(); });
  finishesOrDie(closed, "Host::close()");
  if (dial.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the dial did not end within 60 s of the close\n");
    std::_Exit(1);
  }
  EXPECT_FALSE(dial.get());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HostileHost, AtMostTwoPingStreamsPerPeerAndOneLogLine) {
  LogLines log;
  auto config = loopbackConfig();
  config.log = log.sink();
  auto a = makeHost();
  auto b = makeHost(config);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  std::vector<std::shared_ptr<Stream>> pings;
  std::vector<bool> answered;
  for (int i = 0; i < 4; ++i) {
    auto s = a->newStream(b->peerId(), std::string(PING_PROTOCOL));
    ASSERT_TRUE(s) << s.error().text();  // negotiated; the limit applies once the protocol is known
    uint8_t out[32] = {static_cast<uint8_t>(i)}, in[32];
    (*s)->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    answered.push_back((*s)->write(out) && readExact(**s, in) && in[0] == i);
    pings.push_back(*s);  // held open
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(log.count("Refused a /ipfs/ping/1.0.0 stream with peer " + a->peerId().toString()), 1u);
  EXPECT_EQ(b->stats().resources.refusals, 2u);
  // Once one closes, a new one is answered.
  pings[0]->reset();
  pings.erase(pings.begin());
  bool again = false;
  for (int attempt = 0; attempt < 100 && !again; ++attempt) {  // until b has seen the reset
    auto s = a->ping(b->peerId());
    again = static_cast<bool>(s);
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
}

TEST(HostileHost, RefusedThreadsRefuseWorkAndNothingCrashes) {
  auto a = makeHost();
  auto b = makeHost();
  auto c = makeHost();
  ASSERT_TRUE(a && b && c);
  b->setStreamHandler("/echo/1", [](std::shared_ptr<Stream> s) {
    uint8_t buf[16];
    auto n = s->read(buf);
    if (n && *n > 0) (void)s->write(std::span(buf, *n));
    (void)s->close();
  });
  ASSERT_TRUE(a->connect(infoOf(*b)));
  ASSERT_TRUE(a->ping(b->peerId()));  // b's side of the connection runs too
  refuseThreadStarts(true);
  auto s = a->newStream(b->peerId(), "/echo/1");  // b cannot start the stream's thread: reset
  auto dial = c->connect(infoOf(*b));             // c cannot start the session's threads
  refuseThreadStarts(false);
  EXPECT_FALSE(s);
  EXPECT_FALSE(dial);  // refused on either side, both hosts being in this process
  EXPECT_TRUE(a->isConnected(b->peerId()));
  // Everything works again once threads can be started.
  auto again = a->newStream(b->peerId(), "/echo/1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(c->connect(infoOf(*b)));
}

TEST(HostileHost, SilentSocketsFromOneAddressHoldFewHandshakeSlots) {
  auto config = loopbackConfig();
  config.handshakeTimeout = 1h;  // only the per-address limit can turn sockets away here
  auto b = makeHost(config);
  auto honest = makeHost();
  ASSERT_TRUE(b && honest);
  // 127.0.0.2 stands for a machine that opens sockets and never speaks.
  std::vector<int> silent;
  for (size_t i = 0; i < RM_ADDR_HANDSHAKES; ++i) silent.push_back(dialFrom("127.0.0.2", portOf(*b)));
  // Each is being upgraded: the host has sent its multistream header.
  for (int fd : silent) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
  }
  int extra = dialFrom("127.0.0.2", portOf(*b));
  timeval limit{30, 0};
  ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t byte;
  EXPECT_EQ(::recv(extra, &byte, 1, 0), 0) << "one more from the same address is closed at once";
  // Another machine still gets in.
  EXPECT_TRUE(honest->connect(infoOf(*b)));
  // Closing the host cuts the handshakes in progress instead of waiting an hour for them.
  auto done = std::async(std::launch::async, [&] { (void)b->close(); });
  finishesOrDie(done, "Host::close()");
  for (int fd : silent) ::close(fd);
  ::close(extra);
}

// The same limits whichever transport carries the connections: TCP (yamux) or QUIC (its own streams).
class HostLimits : public ::testing::TestWithParam<const char*> {
 protected:
  HostConfig listening() const {
    auto config = loopbackConfig();
    config.listenAddrs = {GetParam()};
    return config;
  }
};

TEST_P(HostLimits, OnStreamsConnectionsAndMemory) {
  LogLines log;
  auto config = listening();
  config.log = log.sink();
  config.limits.peerStreamsInbound = 3;
  config.limits.addrConnsInbound = 2;
  config.limits.peerMemory = RM_CONNECTION_MEMORY + 64 * 1024;  // one connection and 64 KiB of unread data
  auto b = makeHost(config);
  ASSERT_TRUE(b);
  std::vector<std::shared_ptr<Stream>> heldByB;
  std::mutex m;
  b->setStreamHandler("/hold/1", [&](std::shared_ptr<Stream> s) {
    std::lock_guard lock(m);
    heldByB.push_back(s);  // never read
  });
  auto a = makeHost(listening());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->connect(infoOf(*b)));

  // Streams per peer: the fourth is reset.
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 4; ++i) {
    auto s = a->newStream(b->peerId(), "/hold/1");
    if (s) streams.push_back(*s);
  }
  EXPECT_EQ(streams.size(), 3u);

  // Unread data beyond the peer's memory: the stream is reset, the connection stays, the memory returns.
  std::vector<uint8_t> data(200 * 1024, 1);
  auto wrote = streams[0]->write(data);  // within the window: accepted by the muxer, refused by b's budget
  streams[0]->setReadDeadline(std::chrono::steady_clock::now() + 30s);
  uint8_t byte;
  auto n = streams[0]->read(std::span(&byte, 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "The stream was reset.");
  EXPECT_TRUE(a->isConnected(b->peerId()));
  // Two refusals of one peer in a minute: one log line.
  EXPECT_EQ(b->stats().resources.refusals, 2u);
  EXPECT_EQ(log.count("with peer " + a->peerId().toString()), 1u);
  streams.clear();
  {
    std::lock_guard lock(m);
    heldByB.clear();
  }
  for (int i = 0; i < 200 && b->stats().resources.memory != RM_CONNECTION_MEMORY; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b->stats().resources.memory, RM_CONNECTION_MEMORY);
  (void)wrote;

  // Connections per address: two from 127.0.0.1 are all b takes.
  auto c = makeHost(listening());
  auto d = makeHost(listening());
  ASSERT_TRUE(c && d);
  EXPECT_TRUE(c->connect(infoOf(*b)));
  auto third = d->connect(infoOf(*b));
  if (third) {  // d's side may finish before b refuses; b's refusal then ends it
    for (int i = 0; i < 200 && d->isConnected(b->peerId()); ++i) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(d->isConnected(b->peerId()));
  EXPECT_EQ(b->stats().resources.connsInbound, 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostLimits,
                         ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "tcp" : "quic"); });

TEST(HostileHost, AcceptPausesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || SANITIZED_BY_CLANG
  // The sanitizers' runtimes need descriptors of their own (a pipe to probe memory before each
  // report or type check) and misreport once there are none.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  auto b = makeHost();
  ASSERT_TRUE(b);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Use up every descriptor but one, which the connecting socket takes: the host cannot accept it.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler{probe};
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(portOf(*b));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);  // the backlog takes it
  std::this_thread::sleep_for(500ms);
  size_t failures = b->stats().acceptFailures;
  // A pause after each failure (0.1 s, then doubling): a handful in half a second, not a spin.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 6u);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // With descriptors back, the waiting connection is accepted and its handshake begins.
  timeval limit{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 1);
  ::close(client);
}

}  // namespace
}  // namespace varbo::p2p
