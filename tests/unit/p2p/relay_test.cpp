// The circuit relay client between our own hosts over loopback TCP, with a small relay in the test
// (reservations and connections it can refuse, limit or break), and its messages against bad input.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <set>
#include <thread>

#include "p2p/host.h"
#include "p2p/relay.h"
#include "p2p/varint.h"
#include "tests/unit/p2p/host_support.h"
#include "tests/unit/p2p/pipe.h"

namespace varbo::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Puts three real hosts on loopback, a relay, a reserved peer b and a dialler a, and checks the
// relay client from reservation to relayed stream. b reserves a slot on the relay in its config
// and then lists a circuit address. a dials that address, and TestRelay::hop joins a's hop stream
// to a new stop stream towards b. Tests wait with eventually for b's address before they dial,
// because reserving goes on in the background. The later tests leave the relay out and feed raw
// bytes or hand-built messages to the message functions through an in-memory pipe.
constexpr std::string_view ECHO_PROTOCOL = "/test/echo";

using testing::echo;
using testing::LogLines;
using testing::readAll;

// Polls `done` until it holds or a minute has passed (far beyond what it needs on a loaded machine).
bool eventually(const std::function<bool()>& done) {
  // The condition is tried before the clock is looked at, so one that already holds returns
  // without any sleep. After that it is tried about every 20 ms, on the calling thread.
  auto deadline = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Port 0 lets the system pick a free port, which listenAddrs then reports. Every call makes a new
// key, so two calls give two different peers, while two hosts made from copies of one config share
// a peer ID; the restart test depends on that.
HostConfig loopbackConfig(LogLines* log = nullptr) {
  HostConfig config;
  config.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  config.identity = PrivateKey::generateEd25519();
  config.relayRetry = 50ms;
  if (log) config.log = log->sink();
  return config;
}

std::unique_ptr<Host> makeHost(HostConfig config) {
  auto host = Host::create(std::move(config));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one. A failed creation is recorded here and the caller gets a null pointer.
  EXPECT_TRUE(host) << host.error().text();
  return host ? std::move(*host) : nullptr;
}

// Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on, with i = 9 wrapping to 30. As 31 is odd,
// all 256 values occur before the sequence repeats, so a lost, doubled or swapped piece shows up
// in a comparison unless it is a multiple of 256 bytes.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// Sends `data` on a fresh echo stream and returns what came back (writing and reading at once, so
// flow control cannot stall either side).
Result<std::vector<uint8_t>> echoed(Host& from, const PeerId& to, const std::vector<uint8_t>& data) {
  auto s = from.newStream(to, std::string(ECHO_PROTOCOL));
  if (!s) return std::unexpected(s.error());
  std::thread writer([&] {
    // The write side is closed once everything is written: that is how the far end learns that the
    // data is complete. A failed write needs no report here, because the bytes read back will not
    // match.
    if ((*s)->write(data)) (void)(*s)->closeWrite();
  });
  auto back = readAll(**s);
  // The writer uses s and data by reference, so it must have ended before this function returns,
  // also when the reading failed.
  writer.join();
  return back;
}

// Pumps one direction until the source ends, a read fails or the target takes no more. In each
// case the target's write side is then closed, so an end of stream on one side of the relay
// travels on to the other. A two-way splice needs two of these at once.
void copy(Stream& from, Stream& to) {
  uint8_t buf[65536];
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0 || !to.write(std::span(buf, *n))) break;
  }
  (void)to.closeWrite();
}

// A relay with just what the client needs of one: it grants (or refuses) reservations and splices
// a CONNECT onto a stop stream to the reserved target.
class TestRelay {
 public:
  // The config is taken by value, so a caller can keep its own copy and start a second relay with
  // the same identity later.
  explicit TestRelay(HostConfig config = loopbackConfig()) {
    host_ = makeHost(std::move(config));
    host_->setStreamHandler(std::string(RELAY_HOP_PROTOCOL), [this](std::shared_ptr<Stream> s) { hop(std::move(s)); });
  }
  // The handlers' threads use the members below: they end before those go.
  ~TestRelay() { (void)host_->close(); }
  // The hop handler holds this object's address, so a copy would leave the handler working on the
  // original. Declaring these also rules out moving.
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;
  Host& host() { return *host_; }
  Multiaddr addr() const { return host_->listenAddrs().at(0).withPeerId(host_->peerId()); }
  Multiaddr circuitTo(const PeerId& target) const {
    // The result has the form relay address, /p2p/ relay ID, /p2p-circuit, /p2p/ target ID. Tests
    // that want the form without the target call withoutPeerId on it, which takes off just the
    // last ID.
    return *Multiaddr::parse(addr().toString() + "/p2p-circuit/p2p/" + target.toString());
  }
  // Counts requests, not grants: refused ones are included, which lets a test wait for repeated
  // attempts while refuse is set.
  int reservations() const { return reservations_.load(); }

  // This and expireIn are atomic because tests change them while handler threads may be reading
  // them.
  std::atomic<bool> refuse{false};
  std::atomic<int> expireIn{3600};  // seconds
  std::optional<RelayLimit> limit;   // set before any connection
  std::optional<PeerId> claimedSource;  // named as the source of every connection instead of the dialler

 private:
  // Serves one hop stream from its single request to the end. A Reserve is answered at once. Any
  // other message is treated as a request to connect: the target must have reserved, must accept a
  // stop stream and must answer it with 100 before the dialler is told 100. After that reply the
  // stream carries raw bytes, so this call lasts as long as the relayed connection.
  void hop(std::shared_ptr<Stream> s) {
    auto body = readRelayFrame(*s);
    if (!body) return;
    auto request = parseHopMessage(*body);
    if (!request) return;
    RelayMessage reply;
    reply.type = RelayMessage::Type::Status;
    if (request->type == RelayMessage::Type::Reserve) {
      ++reservations_;
      if (refuse) {
        reply.status = 200;
      } else {
        reply.status = 100;
        reply.hasReservation = true;
        // The expiry goes out as an absolute time in seconds since 1970, not as a duration. With
        // expireIn at 2 and the clock at 1000 the client is told 1002.
        reply.expire = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
            expireIn);
        reply.reservationAddrs = {host_->listenAddrs().at(0)};
        reply.voucher = {1, 2, 3};
        std::lock_guard lock(mutex_);
        // Nothing takes a peer out again, not even its expiry, so a peer that reserved once stays
        // reachable until this relay object is destroyed. The lock is needed as several hop
        // streams can be served at once.
        reserved_.insert(s->remotePeer());
      }
      (void)s->write(encodeHopMessage(reply));
      return;
    }
    bool known;
    {
      std::lock_guard lock(mutex_);
      // A request naming no peer counts as unknown too, and testing that first keeps the empty
      // optional from being dereferenced. The lock ends with this block, so opening the stop
      // stream below does not hold up other requests.
      known = request->peer && reserved_.count(*request->peer);
    }
    if (!known) {
      reply.status = 204;
      (void)s->write(encodeHopMessage(reply));
      return;
    }
    auto stop = host_->newStream(*request->peer, std::string(RELAY_STOP_PROTOCOL));
    RelayMessage connect;
    connect.type = RelayMessage::Type::Connect;
    // Normally the peer at the other end of the hop stream. claimedSource replaces it for the test
    // in which the relay lies about who is calling.
    connect.peer = claimedSource.value_or(s->remotePeer());
    connect.limit = limit;
    // Each of these steps depends on the one before, and a failure is carried down as an error: no
    // stream, no answer, an unreadable answer and a status other than 100 all end in the same 203
    // for the dialler.
    bool ok = stop && (*stop)->write(encodeStopMessage(connect));
    auto answer = ok ? readRelayFrame(**stop) : Result<std::vector<uint8_t>>(fail("no stop stream"));
    auto status = answer ? parseStopMessage(*answer) : Result<RelayMessage>(fail("no answer"));
    if (!status || status->status != 100) {
      reply.status = 203;
      (void)s->write(encodeHopMessage(reply));
      return;
    }
    reply.status = 100;
    // The limit is told to both ends, here to the dialler and above to the target. The relay
    // itself counts neither bytes nor time, so a connection that ends at the limit was ended by
    // one of the hosts under test.
    reply.limit = limit;
    if (!s->write(encodeHopMessage(reply))) return;
    // The second direction needs its own thread because copy blocks in read. The thread refers to
    // stop and s on this stack, so it is joined before the function returns.
    std::thread back([&] { copy(**stop, *s); });
    copy(*s, **stop);
    back.join();
  }

  std::unique_ptr<Host> host_;
  std::mutex mutex_;
  std::set<PeerId> reserved_;
  std::atomic<int> reservations_{0};
};

// Gives the first circuit address among those the host lists, or nothing. The tests poll it to
// learn whether a reservation is in place at the moment.
std::optional<Multiaddr> relayedAddr(Host& host) {
  for (const auto& a : host.listenAddrs()) {
    if (isCircuitAddr(a)) return a;
  }
  return std::nullopt;
}

TEST(Relay, ReservedPeerIsReachedThroughTheRelayBothWays) {
  TestRelay relay;
  LogLines bLog, aLog;
  auto bConfig = loopbackConfig(&bLog);
  bConfig.relays = {relay.addr().toString()};
  auto b = makeHost(bConfig);
  auto a = makeHost(loopbackConfig(&aLog));
  // Both hosts echo, as the test opens streams from each side over the one relayed connection.
  for (auto* h : {a.get(), b.get()}) h->setStreamHandler(std::string(ECHO_PROTOCOL), echo);
  ASSERT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); })) << bLog.all();
  auto expected = relay.addr().toString() + "/p2p-circuit";
  EXPECT_EQ(relayedAddr(*b)->toString(), expected);
  // The address is published just before the line is written.
  EXPECT_TRUE(eventually([&] { return bLog.has("Reserved a slot on relay " + relay.host().peerId().toString()); }))
      << bLog.all();

  // Only the relayed address: no direct way from a to b.
  auto target = relay.circuitTo(b->peerId());
  ASSERT_TRUE(a->connect(PeerInfo{b->peerId(), {target.withoutPeerId()}}));
  EXPECT_TRUE(aLog.has("Connected to " + b->peerId().toString() + " at " + expected + ".")) << aLog.all();
  // 3145745 bytes: 48 buffers of 64 KiB as the relay copies them and 17 bytes more, so the total
  // is no whole number of buffers.
  auto data = pattern(3 * 1024 * 1024 + 17);
  auto there = echoed(*a, b->peerId(), data);
  ASSERT_TRUE(there) << there.error().text();
  EXPECT_TRUE(*there == data);
  // The connection b accepted through the relay carries b's streams too.
  ASSERT_TRUE(b->isConnected(a->peerId()));
  auto back = echoed(*b, a->peerId(), data);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);

  auto info = a->identify(b->peerId());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(std::find(info->listenAddrs.begin(), info->listenAddrs.end(), *relayedAddr(*b)) != info->listenAddrs.end());
  EXPECT_TRUE(std::find(info->protocols.begin(), info->protocols.end(), RELAY_STOP_PROTOCOL) != info->protocols.end());
  // A relay keeps our reservation only while its connection lasts: the manager spares it.
  EXPECT_TRUE(b->isProtected(relay.host().peerId()));
}

TEST(Relay, DialOrderPrefersDirectAddressesAndFallsBackToTheRelay) {
  TestRelay relay;
  auto bConfig = loopbackConfig();
  bConfig.relays = {relay.addr().toString()};
  auto b = makeHost(bConfig);
  ASSERT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); }));
  auto circuit = relay.circuitTo(b->peerId()).withoutPeerId();
  auto direct = b->listenAddrs().at(0);
  // A port nobody listens on: the direct attempt fails and the relay is next.
  asio::io_context io;
  // Binding to port 0 and closing again yields a port number that was free a moment ago, so a dial
  // to it is refused at once instead of running into a timeout.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto deadPort = closed.local_endpoint().port();
  closed.close();
  auto dead = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(deadPort));

  struct Case {
    std::vector<Multiaddr> given;
    Multiaddr worked;
  } cases[] = {
      {{circuit, direct}, direct},
      {{circuit, dead}, circuit},
      {{dead, circuit}, circuit},
  };
  for (const auto& c : cases) {
    LogLines log;
    // A new dialler for each case, so no connection left from the case before can answer for this
    // one. The circuit address comes first in one case and direct wins all the same: the order
    // given does not decide between the two kinds.
    auto a = makeHost(loopbackConfig(&log));
    ASSERT_TRUE(a->connect(PeerInfo{b->peerId(), c.given}));
    // The full stop is part of the match: without it an address ending in port 400 would also be
    // found in a line about port 4001.
    EXPECT_TRUE(log.has(" at " + c.worked.toString() + ".")) << log.all();
  }
}

TEST(Relay, RefusedReservationIsRetriedUntilGranted) {
  TestRelay relay;
  relay.refuse = true;
  LogLines log;
  auto config = loopbackConfig(&log);
  config.relays = {relay.addr().toString()};
  auto b = makeHost(config);
  // Three requests, all refused, show that b asks again by itself. relayRetry of 50 ms keeps the
  // wait short.
  ASSERT_TRUE(eventually([&] { return relay.reservations() >= 3; }));
  EXPECT_FALSE(relayedAddr(*b));
  EXPECT_TRUE(log.has("Could not reserve a slot on relay " + relay.host().peerId().toString() +
                      ": The relay said no: the reservation was refused."))
      << log.all();
  // A dialler is told why, too.
  auto a = makeHost(loopbackConfig());
  // b is connected to the relay but was never put among the reserved peers, so hop answers 204,
  // and the text below is what the client makes of that status.
  auto refused = a->connect(PeerInfo{b->peerId(), {relay.circuitTo(b->peerId())}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The relay said no: the peer holds no reservation there.");
  relay.refuse = false;
  EXPECT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); }));
}

TEST(Relay, ReservationIsRenewedAndTakenAgainOnARestartedRelay) {
  auto relayConfig = loopbackConfig();
  // relayConfig is copied here and used again below. The key in it gives the second relay the same
  // peer ID, without which the address in b's config would name a different peer.
  auto relay = std::make_unique<TestRelay>(relayConfig);
  relay->expireIn = 2;  // renewed each second
  auto relayAddr = relay->addr();
  LogLines log;
  auto config = loopbackConfig(&log);
  config.relays = {relayAddr.toString()};
  auto b = makeHost(config);
  // One reservation and two renewals at least. No connection is lost in between, so the count can
  // grow only through b's own timer.
  ASSERT_TRUE(eventually([&] { return relay->reservations() >= 3; }));
  EXPECT_TRUE(relayedAddr(*b));

  // Destroying the relay closes its host, which frees the port for the second one, and forgets the
  // reservations. b must therefore drop its relayed address and later reserve afresh.
  relay.reset();
  EXPECT_TRUE(eventually([&] { return !relayedAddr(*b); }));
  EXPECT_TRUE(eventually([&] { return log.has("the connection to the relay closed."); })) << log.all();
  // The same relay back on the same port.
  relayConfig.listenAddrs = {relayAddr.withoutPeerId().toString()};
  relay = std::make_unique<TestRelay>(relayConfig);
  // b is told nothing of the restart: it has to find the relay again with its own retries.
  ASSERT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); })) << log.all();
  auto a = makeHost(loopbackConfig());
  a->setStreamHandler(std::string(ECHO_PROTOCOL), echo);
  b->setStreamHandler(std::string(ECHO_PROTOCOL), echo);
  ASSERT_TRUE(a->connect(PeerInfo{b->peerId(), {relay->circuitTo(b->peerId())}}));
  auto back = echoed(*a, b->peerId(), pattern(1000));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1000u);
}

TEST(Relay, RelayLimitsEndTheConnectionAndSayWhy) {
  struct Case {
    RelayLimit limit;
    std::string logged;
  } cases[] = {
      {{std::nullopt, 64 * 1024}, "the relay's limit of 65536 bytes each way was"},
      {{std::chrono::seconds(1), std::nullopt}, "the relay's time limit of 1 s has passed."},
  };
  for (const auto& c : cases) {
    TestRelay relay;
    // Set before b exists, since hop reads it without a lock. One of the two limits is set in each
    // case and the other left empty.
    relay.limit = c.limit;
    // Either end may be the one to notice the limit first.
    LogLines log;
    auto config = loopbackConfig(&log);
    config.relays = {relay.addr().toString()};
    auto b = makeHost(config);
    b->setStreamHandler(std::string(ECHO_PROTOCOL), echo);
    ASSERT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); }));
    auto a = makeHost(loopbackConfig(&log));
    ASSERT_TRUE(a->connect(PeerInfo{b->peerId(), {relay.circuitTo(b->peerId())}}));
    if (c.limit.data) {
      // 1 MiB is sixteen times the 65536 bytes allowed, so the echo cannot come back whole.
      // Whether it fails with an error or ends short is left open: either way it must not equal
      // what was sent. The time-limit case sends nothing and just waits.
      auto data = pattern(1024 * 1024);
      auto back = echoed(*a, b->peerId(), data);
      EXPECT_FALSE(back && *back == data);
    }
    EXPECT_TRUE(eventually([&] { return !a->isConnected(b->peerId()); }));
    EXPECT_TRUE(eventually([&] { return log.has(c.logged); })) << log.all();
    EXPECT_TRUE(log.has("The relayed connection with ")) << log.all();
  }
}

// The source a relay names must be the peer the handshake proves; a relay cannot pass one peer off as
// another.
TEST(Relay, ConnectionFromAnotherPeerThanTheRelayNamesIsRefused) {
  TestRelay relay;
  // A valid peer ID that belongs to no running host, so a match can come from no real connection.
  auto someoneElse = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  relay.claimedSource = someoneElse;
  LogLines log;
  auto config = loopbackConfig(&log);
  config.relays = {relay.addr().toString()};
  auto b = makeHost(config);
  ASSERT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); }));
  auto a = makeHost(loopbackConfig());
  EXPECT_FALSE(a->connect(PeerInfo{b->peerId(), {relay.circuitTo(b->peerId())}}));
  EXPECT_TRUE(eventually([&] {
    return log.has("Refused a relayed connection through " + relay.host().peerId().toString() + ": The peer is " +
                   a->peerId().toString() + ", not the expected " + someoneElse.toString() + ".");
  })) << log.all();
  EXPECT_FALSE(b->isConnected(a->peerId()));
  // Neither name may stick: b must not list the real caller, nor the peer the relay claimed it
  // was.
  EXPECT_FALSE(b->isConnected(someoneElse));
}

// A stream that takes every byte at once and counts them; any number of writers.
class CountingStream : public MuxedStream {
 public:
  Result<size_t> read(std::span<uint8_t>) override { return fail("Nothing to read."); }
  Status write(std::span<const uint8_t> data) override {
    // Adding to an atomic counter loses nothing when several writers arrive together, so the total
    // is exact when the test compares it with the limit.
    written += data.size();
    return {};
  }
  Status closeWrite() override { return {}; }
  void reset() override {}
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  void closeRead() override {}
  std::atomic<uint64_t> written{0};
};

// Writers race through each of many connections to its data limit: together they never pass it. More
// writers than cores, so that some are stopped by the scheduler in the middle of a write.
TEST(Relay, WritersRacingForTheLastBytesNeverPassTheDataLimit) {
  constexpr int TRIALS = 300;
  constexpr int WRITERS = 8;
  // The limit is no multiple of the piece: 33333 pieces make 99999 bytes and one more would make
  // 100002. The last piece therefore has to be turned away with a byte still unused, not at an
  // exact fit.
  constexpr size_t PIECE = 3;
  constexpr uint64_t LIMIT = 100000;
  auto peer = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  std::shared_ptr<CountingStream> counter;
  std::unique_ptr<RelayedConnection> conn;
  // The writers wait until the trial's number comes up, and report when done with it.
  std::atomic<int> trial{-1};
  std::atomic<int> done{0};
  auto writer = [&] {
    uint8_t piece[PIECE] = {};
    for (int t = 0; t < TRIALS; ++t) {
      while (trial.load() != t) std::this_thread::yield();
      // Each writer goes on until a write is refused, so every trial ends with all eight having
      // met the limit.
      while (conn->write(piece)) {
      }
      ++done;
    }
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < WRITERS; ++i) writers.emplace_back(writer);
  int wrong = 0;
  for (int t = 0; t < TRIALS; ++t) {
    counter = std::make_shared<CountingStream>();
    // Safe to replace only now: the previous trial saw all writers report done, and they do not
    // touch conn again until the next trial number is stored.
    conn = std::make_unique<RelayedConnection>(std::make_shared<Stream>(counter, Direction::Outbound, peer, "relay"),
                                               Multiaddr{}, Multiaddr{}, peer, RelayLimit{std::nullopt, LIMIT}, nullptr);
    // The order matters. Cleared after trial was set, done could lose the report of a fast writer
    // and the wait below would never end. Storing trial last also makes the new connection visible
    // to the writers.
    done = 0;
    trial = t;
    while (done.load() < WRITERS) std::this_thread::yield();
    // Two ways to be wrong: more bytes than allowed, or so few that a further piece would have
    // fitted. 99999 passes, as 100002 is over the limit; 99996 fails, as 99999 would still be
    // within it.
    if (counter->written.load() > LIMIT || counter->written.load() + PIECE <= LIMIT) ++wrong;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(wrong, 0) << "of " << TRIALS << " connections passed the limit or stopped short of it";
}

TEST(Relay, StopStreamFromAPeerHoldingNoReservationIsRefused) {
  TestRelay relay;
  LogLines log;
  auto config = loopbackConfig(&log);
  config.relays = {relay.addr().toString()};
  auto b = makeHost(config);
  ASSERT_TRUE(eventually([&] { return relayedAddr(*b).has_value(); }));
  auto stranger = makeHost(loopbackConfig());
  // The stranger reaches b directly, so it is a properly connected peer. All it lacks is being a
  // relay on which b reserved.
  ASSERT_TRUE(stranger->connect(PeerInfo{b->peerId(), b->listenAddrs()}));
  auto stop = stranger->newStream(b->peerId(), std::string(RELAY_STOP_PROTOCOL));
  ASSERT_TRUE(stop);
  RelayMessage connect;
  connect.type = RelayMessage::Type::Connect;
  connect.peer = stranger->peerId();
  // b may reset the stream before this write lands, or after; either way no answer comes.
  (void)(*stop)->write(encodeStopMessage(connect));
  EXPECT_FALSE(readRelayFrame(**stop));
  EXPECT_TRUE(eventually([&] { return log.has("Refused a relayed connection through " + stranger->peerId().toString()); }))
      << log.all();
}

// Puts the length in front of a body as the relay messages have it, three bytes of body becoming
// 03 and those bytes. The cases that break the length itself are written without it.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  appendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Just a type and a code. The tests add fields to it or change its type to build answers that
// contradict themselves.
RelayMessage status(int code) {
  RelayMessage m;
  m.type = RelayMessage::Type::Status;
  m.status = code;
  return m;
}

TEST(Relay, HopAnswersFromAHostileRelay) {
  uint64_t future = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600);
  RelayMessage granted = status(100);
  granted.hasReservation = true;
  granted.expire = future;
  granted.voucher = pattern(300);
  granted.limit = RelayLimit{std::chrono::seconds(120), 1 << 17};
  RelayMessage expired = granted;
  // Read as seconds since 1970, this is long past.
  expired.expire = 1000;
  RelayMessage farFuture = granted;
  // More seconds than the system clock's time type can hold, so adding it up unchecked would
  // overflow. The reservation is still granted, with an expiry the checks below expect within 366
  // days.
  farFuture.expire = UINT64_MAX;
  RelayMessage noReservation = status(100);
  RelayMessage outOfTurn = status(100);
  outOfTurn.type = RelayMessage::Type::Connect;
  std::vector<uint8_t> oversize;
  appendVarint(oversize, MAX_RELAY_MESSAGE_BYTES + 1);
  // The announced bytes really follow, so the error has to come from the size check and not from
  // the stream ending early.
  oversize.resize(oversize.size() + MAX_RELAY_MESSAGE_BYTES + 1, 0);

  struct Case {
    std::string name;
    std::vector<uint8_t> sent;
    std::string error;  // empty: granted
  } cases[] = {
      {"granted", encodeHopMessage(granted), ""},
      {"far future", encodeHopMessage(farFuture), ""},
      {"refused", encodeHopMessage(status(200)), "The relay said no: the reservation was refused."},
      {"unknown status", encodeHopMessage(status(555)), "The relay answered out of turn."},
      {"no reservation", encodeHopMessage(noReservation), "The relay granted no reservation."},
      {"expired", encodeHopMessage(expired), "The relay granted a reservation already expired."},
      {"out of turn", encodeHopMessage(outOfTurn), "The relay answered out of turn."},
      {"oversize", oversize, "The relay message is too large."},
      {"not protobuf", frame({0xff, 0xff, 0xff}), "The relay message is malformed."},
      {"bad peer id", frame({0x08, 0x02, 0x12, 0x03, 0x0a, 0x01, 0x00}), "The relay message names a malformed peer ID."},
      {"overlong length", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "The relay message is malformed."},
      {"ends early", {0x10, 0x08}, "The stream ended early."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, relay] = testing::makePipe();
    // The relay's answer is put in the pipe before the client has asked, so one thread can play
    // both parts. Closing the write side makes a cut-off message end in an error instead of a
    // wait.
    ASSERT_TRUE(relay->write(c.sent));
    ASSERT_TRUE(relay->closeWrite());
    auto got = requestReservation(*client);
    // What the client asked for, whatever came back.
    auto asked = readRelayFrame(*relay);
    ASSERT_TRUE(asked);
    EXPECT_EQ(parseHopMessage(*asked)->type, RelayMessage::Type::Reserve);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->voucher, granted.voucher);
      EXPECT_GT(got->expire, std::chrono::system_clock::now());
      EXPECT_LT(got->expire, std::chrono::system_clock::now() + std::chrono::hours(24 * 366));
      EXPECT_EQ(got->limit->duration, std::chrono::seconds(120));
      // 1 << 17 is 131072 bytes, the value put into granted above.
      EXPECT_EQ(got->limit->data, 1u << 17);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Relay, StopRequestsAreAnsweredOrRefusedWithTheirFault) {
  auto key = PrivateKey::generateEd25519();
  RelayMessage connect;
  connect.type = RelayMessage::Type::Connect;
  connect.peer = PeerId::fromPublicKey(key.publicKey());
  connect.limit = RelayLimit{std::chrono::seconds(30), std::nullopt};
  RelayMessage anonymous = connect;
  // A Connect that is well formed but says nobody is calling.
  anonymous.peer.reset();
  struct Case {
    std::string name;
    std::vector<uint8_t> sent;
    // 400 is for bytes that do not parse, 401 for a message that parses but is not a Connect with
    // a source. Only 100 goes with a result from answerStop.
    int answer;  // the status the relay reads back
  } cases[] = {
      {"connect", encodeStopMessage(connect), 100},
      {"no source", encodeStopMessage(anonymous), 401},
      {"status first", encodeStopMessage(status(100)), 401},
      {"not protobuf", frame({0xff, 0xff}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [target, relay] = testing::makePipe();
    ASSERT_TRUE(relay->write(c.sent));
    auto got = answerStop(*target);
    EXPECT_EQ(got.has_value(), c.answer == 100);
    if (got) {
      EXPECT_EQ(got->source, *connect.peer);
      EXPECT_EQ(got->limit.duration, std::chrono::seconds(30));
      // The limit names a duration and no data, and the missing half must arrive as missing, not
      // as zero bytes.
      EXPECT_FALSE(got->limit.data);
    }
    auto answer = readRelayFrame(*relay);
    ASSERT_TRUE(answer);
    EXPECT_EQ(parseStopMessage(*answer)->status, c.answer);
  }
}

TEST(Relay, CircuitAddressesTakenApart) {
  auto relay = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey()).toString();
  auto target = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey()).toString();
  struct Case {
    std::string addr;
    // A valid address names the relay's peer ID right before its single p2p-circuit, with nothing
    // after it but an optional target ID. relayAddr may be empty: an ID alone still says which
    // relay.
    bool valid;
    std::string relayAddr;
    bool hasTarget;
  } cases[] = {
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + target, true, "/ip4/10.0.0.1/tcp/4001", true},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + relay + "/p2p-circuit", true, "/ip4/10.0.0.1/tcp/4001", false},
      {"/p2p/" + relay + "/p2p-circuit/p2p/" + target, true, "", true},
      {"/ip4/10.0.0.1/tcp/4001/p2p-circuit/p2p/" + target, false, "", false},  // which relay?
      {"/p2p-circuit/p2p/" + target, false, "", false},
      {"/p2p/" + relay + "/p2p-circuit/p2p/" + target + "/p2p-circuit/p2p/" + relay, false, "", false},
      {"/p2p/" + relay + "/p2p-circuit/ip4/1.2.3.4/tcp/1", false, "", false},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + relay, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto addr = Multiaddr::parse(c.addr);
    // All of these parse as addresses, the invalid ones too, so it is parseCircuitAddr that has to
    // turn them down.
    ASSERT_TRUE(addr);
    auto parsed = parseCircuitAddr(*addr);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->relayAddr.toString(), c.relayAddr);
    EXPECT_EQ(parsed->relay.toString(), relay);
    EXPECT_EQ(parsed->target.has_value(), c.hasTarget);
    if (c.hasTarget) {
      EXPECT_EQ(parsed->target->toString(), target);
    }
  }
}

}  // namespace
}  // namespace varbo::p2p
