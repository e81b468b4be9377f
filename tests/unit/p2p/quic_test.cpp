// Two of our hosts over real loopback QUIC: the handshake with its peer check, QUIC's own streams
// under the host's stream API, and the limits a silent or hostile peer meets.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "p2p/crypto.h"
#include "p2p/host.h"
#include "p2p/quic_transport.h"
#include "p2p/tls.h"
#include "tests/support/quic_initials.h"
#include "tests/unit/p2p/host_support.h"

namespace varbo::p2p {
namespace {

using Clock = std::chrono::steady_clock;

using testing::echo;
using testing::isRetry;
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

// Client Initials of distinct connection attempts, caught before any answer.
std::vector<std::vector<uint8_t>> clientInitials(size_t count) {
  auto out = testing::clientInitials(count);
  EXPECT_EQ(out.size(), count);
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

// Datagrams that arrive on `sockets` within `limit`, until `enough` says so.
template <class Enough>
std::vector<std::vector<uint8_t>> receiveUntil(std::vector<asio::ip::udp::socket>& sockets, Enough enough,
                                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<std::vector<uint8_t>> got;
  for (auto until = Clock::now() + limit; Clock::now() < until && !enough(got);) {
    bool any = false;
    for (auto& s : sockets) {
      while (s.available() > 0) {
        std::vector<uint8_t> d(65536);
        d.resize(s.receive(asio::buffer(d)));
        got.push_back(std::move(d));
        any = true;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

size_t retries(const std::vector<std::vector<uint8_t>>& datagrams) {
  return static_cast<size_t>(std::count_if(datagrams.begin(), datagrams.end(), isRetry));
}

// QUIC takes a sender's address on trust: Initials from ten addresses, never continued (as with
// forged addresses, whose owners never see our answers), would take every handshake slot. Once a
// quarter of them are busy, a peer must first answer a Retry from where it claims to be.
TEST(Quic, InitialsFromManyAddressesMustProveThemOnceSlotsFill) {
  auto config = quicConfig();
  config.handshakeTimeout = std::chrono::hours(1);
  config.openingTimeout = std::chrono::hours(1);  // only address validation can help here
  auto b = makeHost(config);
  ASSERT_TRUE(b);
  auto target = quicEndpoint(b->listenAddrs().at(0));
  ASSERT_TRUE(target);
  asio::io_context io;
  std::vector<asio::ip::udp::socket> forgers;
  for (int i = 0; i < 10; ++i) {
    forgers.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(2 + i)), 0));
  }
  auto initials = clientInitials(10 * RM_ADDR_HANDSHAKES);
  for (size_t i = 0; i < initials.size(); ++i) forgers[i / RM_ADDR_HANDSHAKES].send_to(asio::buffer(initials[i]), *target);
  const size_t admitted = RM_HANDSHAKES / 4;
  auto answers = receiveUntil(forgers, [&](const auto& got) { return retries(got) >= initials.size() - admitted; });
  EXPECT_EQ(retries(answers), initials.size() - admitted);
  EXPECT_EQ(b->stats().resources.handshakes, admitted);
  EXPECT_EQ(b->stats().resources.refusals, 0u);

  // A real peer answers the Retry and gets in.
  b->setStreamHandler("/echo/1", echo);
  auto a = makeHost();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  auto s = a->newStream(b->peerId(), "/echo/1");
  ASSERT_TRUE(s) << s.error().text();
  auto data = pattern(100000, 3);
  ASSERT_TRUE((*s)->write(data));
  ASSERT_TRUE((*s)->closeWrite());
  EXPECT_EQ(readAll(**s), data);
}

TEST(Quic, RetryAlwaysKeepsNoStateForAnUnprovenAddress) {
  auto config = quicConfig();
  config.quicRetryFrom = 0;
  auto b = makeHost(config);
  ASSERT_TRUE(b);
  auto target = quicEndpoint(b->listenAddrs().at(0));
  ASSERT_TRUE(target);
  asio::io_context io;
  std::vector<asio::ip::udp::socket> stranger;
  stranger.emplace_back(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto initial = clientInitials(1).at(0);
  stranger[0].send_to(asio::buffer(initial), *target);
  auto answers = receiveUntil(stranger, [](const auto& got) { return !got.empty(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(isRetry(answers[0]));
  // Smaller than what it answers: no use for amplification.
  EXPECT_LT(answers[0].size(), initial.size());
  EXPECT_EQ(b->stats().resources.handshakes, 0u);

  auto a = makeHost();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  EXPECT_TRUE(a->ping(b->peerId()));
  EXPECT_TRUE(b->ping(a->peerId()));
}

// A handshake whose peer never answers our first flight gives its slot back after the opening time,
// long before the handshake's own deadline; a real peer answers well within it.
TEST(Quic, AHandshakeThatNeverAnswersOurFirstFlightEndsEarly) {
  auto config = quicConfig();
  config.handshakeTimeout = std::chrono::hours(1);
  config.openingTimeout = std::chrono::seconds(1);
  auto b = makeHost(config);
  ASSERT_TRUE(b);
  auto target = quicEndpoint(b->listenAddrs().at(0));
  ASSERT_TRUE(target);
  asio::io_context io;
  std::vector<asio::ip::udp::socket> silent;
  silent.emplace_back(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  silent[0].send_to(asio::buffer(clientInitials(1).at(0)), *target);
  auto answers = receiveUntil(silent, [](const auto& got) { return !got.empty(); });
  ASSERT_FALSE(answers.empty());
  EXPECT_FALSE(isRetry(answers[0]));  // a slot was taken, no Retry asked
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && b->stats().resources.handshakes > 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(b->stats().resources.handshakes, 0u);

  auto a = makeHost();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->connect(infoOf(*b)));
  EXPECT_TRUE(a->ping(b->peerId()));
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

// A QUIC client driven by hand through ngtcp2: it puts each piece of a stream's data in a STREAM
// frame of its own, as a hostile peer may and none of our writers does. It never reads its streams,
// so the server may send on each only the `streamWindow` bytes it grants at the start.
class RawQuicClient {
 public:
  enum class Outcome { Acknowledged, Reset, Failed };

  explicit RawQuicClient(const PrivateKey& identity, uint64_t streamWindow = 1 << 20) : streamWindow_(streamWindow) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto cert = makeLibp2pCertificate(identity);
    EXPECT_TRUE(cert);
    if (!cert) return;
    gnutls_datum_t certDatum{cert->certificate.data(), static_cast<unsigned>(cert->certificate.size())};
    gnutls_datum_t keyDatum{cert->privateKey.data(), static_cast<unsigned>(cert->privateKey.size())};
    ok_ = gnutls_certificate_allocate_credentials(&credentials_) == 0 &&
          gnutls_certificate_set_x509_key_mem2(credentials_, &certDatum, &keyDatum, GNUTLS_X509_FMT_DER, nullptr, 0) >= 0;
  }

  ~RawQuicClient() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Completes the handshake with the server at `server` (the server checks our certificate; we
  // take its on trust).
  bool connect(const asio::ip::udp::endpoint& server) {
    if (!ok_ || fd_ < 0 || ::connect(fd_, static_cast<const sockaddr*>(server.data()), static_cast<socklen_t>(server.size())) != 0) {
      return false;
    }
    std::memcpy(&remote_, server.data(), server.size());
    remoteLength_ = static_cast<socklen_t>(server.size());
    localLength_ = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    randomBytes(std::span(dcid.data, dcid.datalen));
    scid.datalen = 8;
    randomBytes(std::span(scid.data, scid.datalen));
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = streamWindow_;
    ngtcp2_callbacks cb{};
    setQuicCryptoCallbacks(cb);
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
      cid->datalen = length;
      randomBytes(std::span(cid->data, length));
      randomBytes(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t length, void* self, void*) {
      static_cast<RawQuicClient*>(self)->acked_[id] += length;
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* self, void*) {
      static_cast<RawQuicClient*>(self)->reset_.insert(id);
      return 0;
    };
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, path(), NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) != 0) {
      conn_ = nullptr;
      return false;
    }
    static constexpr unsigned char ALPN[] = {'l', 'i', 'b', 'p', '2', 'p'};
    gnutls_datum_t alpn{const_cast<unsigned char*>(ALPN), sizeof ALPN};
    if (gnutls_init(&tls_, GNUTLS_CLIENT) != 0) return false;
    if (gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
        gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
      return false;
    }
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<RawQuicClient*>(ref->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return pumpUntil([&] { return ngtcp2_conn_get_handshake_completed(conn_) != 0; });
  }

  // Sends `data` on a new stream, `piece` bytes to a STREAM frame, until the server has acknowledged
  // all of it or reset the stream.
  Outcome send(std::span<const uint8_t> data, size_t piece) {
    int64_t id;
    if (!conn_ || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return Outcome::Failed;
    sending_ = {id, data, piece, 0};
    lastStream_ = id;
    bool ended = pumpUntil([&] { return reset_.count(id) > 0 || acked_[id] == data.size(); });
    sending_.reset();
    if (!ended) return Outcome::Failed;
    return reset_.count(id) ? Outcome::Reset : Outcome::Acknowledged;
  }

  int64_t lastStream() const { return lastStream_; }
  // The server has reset stream `id` (RESET_STREAM).
  bool wasReset(int64_t id) const { return reset_.count(id) > 0; }

  // Writes, reads (acknowledging what arrives) and runs the timers until `done` holds, the
  // connection fails or a minute passes.
  template <class Done>
  bool pumpUntil(Done done) {
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      if (!write()) return false;
      if (done()) return true;
      auto expiry = ngtcp2_conn_get_expiry(conn_);
      auto t = now();
      int timeout = expiry <= t ? 0 : static_cast<int>(std::min<uint64_t>((expiry - t) / 1'000'000 + 1, 50));
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, timeout);
      uint8_t buf[65536];
      for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        ngtcp2_pkt_info pi{};
        if (ngtcp2_conn_read_pkt(conn_, path(), &pi, buf, static_cast<size_t>(n), now()) != 0) return false;
      }
      if (ngtcp2_conn_get_expiry(conn_) <= now() && ngtcp2_conn_handle_expiry(conn_, now()) != 0) return false;
    }
    return false;
  }

 private:
  struct Sending {
    int64_t id;
    std::span<const uint8_t> data;
    size_t piece;
    size_t offset;
  };

  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  }

  ngtcp2_path* path() {
    path_ = {{reinterpret_cast<sockaddr*>(&local_), localLength_}, {reinterpret_cast<sockaddr*>(&remote_), remoteLength_}, nullptr};
    return &path_;
  }

  bool write() {
    std::vector<uint8_t> packet(std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200));
    bool blocked = false;
    for (;;) {
      bool stream = sending_ && !blocked && sending_->offset < sending_->data.size();
      ngtcp2_vec vec{};
      if (stream) {
        vec.base = const_cast<uint8_t*>(sending_->data.data() + sending_->offset);
        vec.len = std::min(sending_->piece, sending_->data.size() - sending_->offset);
      }
      ngtcp2_ssize accepted = -1;
      auto n = ngtcp2_conn_writev_stream(conn_, path(), nullptr, packet.data(), packet.size(), &accepted,
                                         stream ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                         stream ? sending_->id : -1, stream ? &vec : nullptr, stream ? 1 : 0, now());
      if (stream && accepted > 0) sending_->offset += static_cast<size_t>(accepted);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        blocked = true;
        continue;
      }
      if (n < 0) return false;
      if (n == 0) return true;
      (void)::send(fd_, packet.data(), static_cast<size_t>(n), 0);
    }
  }

  uint64_t streamWindow_;
  int64_t lastStream_ = -1;
  int fd_ = -1;
  bool ok_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_{}, remote_{};
  socklen_t localLength_ = 0, remoteLength_ = 0;
  ngtcp2_path path_{};
  std::optional<Sending> sending_;
  std::map<int64_t, uint64_t> acked_;
  std::set<int64_t> reset_;
};

// A QUIC endpoint on loopback that keeps every session and every inbound stream, in the order they
// opened, unread, for a raw client to drive.
struct StreamKeeper {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<QuicSession>> sessions;
  std::vector<std::shared_ptr<MuxedStream>> streams;
  Result<std::unique_ptr<QuicEndpoint>> server;

  explicit StreamKeeper(std::shared_ptr<ResourceManager> resources)
      : server(QuicEndpoint::create(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                    {PrivateKey::generateEd25519(), std::chrono::seconds(10), std::move(resources)},
                                    [this](std::shared_ptr<QuicSession> session) { keep(std::move(session)); })) {}

  void keep(std::shared_ptr<QuicSession> session) {
    ASSERT_TRUE(session->start(
        [this](std::shared_ptr<MuxedStream> s) {
          std::lock_guard l(m);
          streams.push_back(std::move(s));
          cv.notify_all();
        },
        nullptr));
    std::lock_guard l(m);
    sessions.push_back(std::move(session));
  }
};

// Unread data is charged with what each received STREAM frame costs to keep, not its bytes alone: a
// peer that sends its data in one-byte frames meets its memory limit long before one sending the
// same bytes in large frames, and everything charged comes back once the streams are gone.
TEST(Quic, TinyFramesAreChargedWhatTheyCostToKeep) {
  constexpr size_t LIMIT = 64 * 1024;
  constexpr size_t SENT = 16 * 1024;  // per stream: both together stay far below the limit in bytes
  ResourceLimits limits;
  limits.peerMemory = LIMIT;
  auto resources = ResourceManager::create(limits);
  StreamKeeper keeper(resources);
  auto& [m, cv, sessions, streams, server] = keeper;
  ASSERT_TRUE(server) << server.error().text();

  RawQuicClient peer(PrivateKey::generateEd25519());
  ASSERT_TRUE(peer.connect((*server)->localEndpoint()));
  auto data = pattern(SENT, 7);
  EXPECT_EQ(peer.send(data, SENT), RawQuicClient::Outcome::Acknowledged) << "the stream sent in large frames";
  EXPECT_EQ(peer.send(data, 1), RawQuicClient::Outcome::Reset) << "the stream sent in one-byte frames";
  EXPECT_LE(resources->usage().memory, LIMIT);

  std::shared_ptr<MuxedStream> whole, tiny;
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return streams.size() == 2; }));
    whole = streams[0];
    tiny = streams[1];
    streams.clear();
  }
  tiny.reset();  // what it still held is dropped
  // Read in pieces that straddle the received ones: each piece's charge comes back as it empties.
  std::vector<uint8_t> got;
  for (uint8_t buf[1000]; got.size() < SENT;) {
    auto n = whole->read(buf);
    ASSERT_TRUE(n && *n > 0);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(resources->usage().memory, 0u);
  whole.reset();
  (*server)->close();
}

// A peer that acknowledges everything and never grants more credit: a writer waiting on it fails at
// its write deadline, and a stream dropped after our FIN with data still unsent is reset at its
// deadline instead of being kept (with that data) for as long as the connection lives.
TEST(Quic, APeerThatGrantsNoCreditMeetsTheWriteDeadline) {
  constexpr uint64_t WINDOW = 16 * 1024;
  StreamKeeper keeper(nullptr);
  auto& [m, cv, sessions, streams, server] = keeper;
  ASSERT_TRUE(server) << server.error().text();
  RawQuicClient peer(PrivateKey::generateEd25519(), WINDOW);
  ASSERT_TRUE(peer.connect((*server)->localEndpoint()));
  auto opened = [&](size_t count) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return streams.size() >= count; });
  };

  ASSERT_EQ(peer.send(pattern(10, 1), 10), RawQuicClient::Outcome::Acknowledged);
  ASSERT_TRUE(opened(1));
  auto blocked = streams[0];
  blocked->setWriteDeadline(Clock::now() + std::chrono::milliseconds(300));
  auto wrote = std::async(std::launch::async, [&] { return blocked->write(pattern(QUIC_SEND_BUFFER + 2 * WINDOW, 2)); });
  auto ready = [&] { return wrote.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  if (!peer.pumpUntil(ready)) {
    blocked->reset();  // frees the writer, so that the test can end
    FAIL() << "the writer is still waiting for credit";
  }
  auto result = wrote.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Writing the stream timed out.");

  ASSERT_EQ(peer.send(pattern(10, 3), 10), RawQuicClient::Outcome::Acknowledged);
  ASSERT_TRUE(opened(2));
  {
    auto dropped = std::move(streams[1]);
    dropped->setWriteDeadline(Clock::now() + std::chrono::milliseconds(300));
    ASSERT_TRUE(dropped->write(pattern(4 * WINDOW, 4)));
    ASSERT_TRUE(dropped->closeWrite());
  }
  int64_t id = peer.lastStream();
  EXPECT_TRUE(peer.pumpUntil([&] { return peer.wasReset(id); })) << "the dropped stream was kept";
  blocked.reset();
  streams.clear();
  (*server)->close();
}

}  // namespace
}  // namespace varbo::p2p
