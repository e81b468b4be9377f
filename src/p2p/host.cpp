/*
 * Runs a peer-to-peer node: it accepts and dials over TCP, WebSocket, QUIC and relays,
 * authenticates the other side and hands streams to handlers by protocol name. Raw connections
 * pass through upgrade() and QUIC sessions through adoptQuic(); both end in adopt(), which starts
 * the session and registers the connection. Accepting and timers run on one io thread, while
 * handshakes of accepted raw connections and stream handlers block on threads of their own that
 * spawn() counts. One mutex guards the shared tables and the closing flag, which close() sets
 * before it cuts, joins and waits for what still runs.
 */
#include "p2p/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/crypto.h"
#include "p2p/local_networks.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/quic_transport.h"
#include "p2p/relay.h"
#include "p2p/tcp_conn.h"
#include "p2p/tcp_endpoint.h"
#include "p2p/tcp_transport.h"
#include "p2p/tls.h"
#include "p2p/varint.h"
#include "p2p/ws_conn.h"
#include "p2p/ws_transport.h"
#include "p2p/yamux.h"
#include "proto/identify.pb.h"
#include "util/thread_start.h"

namespace varbo::p2p {

namespace {
// After an accept fails for want of descriptors or memory, the listener pauses this long before
// trying again, doubling up to the maximum; the pending connection waits in the backlog meanwhile.
constexpr auto ACCEPT_BACKOFF_MIN = std::chrono::milliseconds(100);
// Repeated failures wait 100, 200, 400, 800 and then 1000 ms each time.
constexpr auto ACCEPT_BACKOFF_MAX = std::chrono::milliseconds(1000);
// A refused thread is logged at most this often.
constexpr auto THREAD_REFUSAL_LOG_INTERVAL = std::chrono::seconds(60);
// Interfaces, and so our subnets, are read again this often at most.
constexpr auto LOCAL_NETWORKS_REFRESH = std::chrono::seconds(10);
// Inbound streams of one connection still negotiating their protocol; more are reset.
constexpr size_t MAX_PENDING_INBOUND_STREAMS = 32;
// An identify record is one message of a few KiB; we accept up to a few, as other implementations send.
constexpr size_t MAX_IDENTIFY_BYTES = 8 * 1024;
constexpr size_t MAX_IDENTIFY_SEND = 4096;
constexpr size_t PING_SIZE = 32;
// Renewed after each echo in handlePing(), so there it limits the wait for one ping and not the
// life of the stream.
constexpr auto PING_TIMEOUT = std::chrono::seconds(10);
constexpr std::string_view PROTOCOL_VERSION = "ipfs/0.1.0";

using Clock = std::chrono::steady_clock;

// The span borrows the string's memory, so the string must outlive it.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The remote IP address of a connection, as the resource manager counts it; what follows the TCP
// part (a WebSocket's /ws) names the same machine.
std::string ipOf(const Multiaddr& addr) {
  if (auto ep = tcpEndpoint(addr)) return ep->address().to_string();
  if (auto ep = quicEndpoint(addr)) return ep->address().to_string();
  const auto& c = addr.components();
  if (c.size() >= 2 && (c[0].code == proto::IP4 || c[0].code == proto::IP6)) {
    if (auto ep = tcpEndpoint(Multiaddr::fromIpTcp(c[0].value, 0))) return ep->address().to_string();
  }
  // Without a leading IP, such as a DNS name, the whole address text serves as the key to count
  // by.
  return addr.toString();
}

// Direct TCP first, then QUIC, then WebSocket, then through a relay: the cheaper and more direct way
// wins where a peer offers several.
int dialRank(const Multiaddr& addr) {
  // Tested first, because a relayed address also contains the transport parts of its relay and
  // would otherwise take that transport's rank.
  if (isCircuitAddr(addr)) return 3;
  for (const auto& c : addr.components()) {
    if (c.code == proto::WS || c.code == proto::WSS) return 2;
    if (c.code == proto::QUIC || c.code == proto::QUIC_V1) return 1;
  }
  return 0;
}

// The TCP endpoint of a WebSocket listen address, /ip4|ip6/.../tcp/port/ws.
std::optional<asio::ip::tcp::endpoint> wsListenEndpoint(const Multiaddr& addr) {
  const auto& c = addr.components();
  // Exactly IP, port and /ws are taken; a longer address is no listen address of this kind.
  if (c.size() != 3 || c[2].code != proto::WS) return std::nullopt;
  auto text = addr.toString();
  auto tcp = Multiaddr::parse(std::string_view(text).substr(0, text.size() - 3));
  return tcp ? tcpEndpoint(*tcp) : std::nullopt;
}

// Tells a lack of descriptors or memory, where accept() must pause, from errors after which it can
// go on at once. The category is compared first because the same number means something else in
// another category.
bool isResourceShortage(const std::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<MuxedStream> inner, Direction direction, PeerId remotePeer, std::string protocol,
               std::vector<ResourceManager::Grant> grants)
    : inner_(std::move(inner)),
      direction_(direction),
      remotePeer_(std::move(remotePeer)),
      protocol_(std::move(protocol)),
      grants_(std::move(grants)) {}

Result<size_t> Stream::read(std::span<uint8_t> buffer) { return inner_->read(buffer); }
Status Stream::write(std::span<const uint8_t> data) { return inner_->write(data); }
Status Stream::closeWrite() { return inner_->closeWrite(); }
void Stream::reset() { inner_->reset(); }
// The read side is closed even when ending the write side fails; the result reports the write
// side.
Status Stream::close() {
  auto closed = inner_->closeWrite();
  inner_->closeRead();
  return closed;
}
void Stream::setReadDeadline(Clock::time_point deadline) { inner_->setReadDeadline(deadline); }
void Stream::setWriteDeadline(Clock::time_point deadline) { inner_->setWriteDeadline(deadline); }

// ---- Host ----

struct Connection {
  Connection(PeerId p, PublicKey k, Direction d, Multiaddr l, Multiaddr r)
      : peer(std::move(p)), key(std::move(k)), direction(d), localAddr(std::move(l)), remoteAddr(std::move(r)) {}
  PeerId peer;
  PublicKey key;
  Direction direction;
  Multiaddr localAddr;
  Multiaddr remoteAddr;
  // trimLocked() sorts by this time to close the oldest connections first.
  Clock::time_point opened = Clock::now();
  // Empty after construction; upgrade() and adoptQuic() set it before adopt() makes the connection
  // visible to other threads.
  std::shared_ptr<MuxedSession> session;
  // Held for as long as anything still refers to the connection, also after it has left the table.
  ResourceManager::Grant resources;
  // Atomic, because it goes up where a stream arrives and down on the thread that negotiates it,
  // without the mutex.
  std::atomic<size_t> pendingInbound{0};
};

// The host's state, shared by its threads. Threads from spawn() hold a strong reference, so it
// outlives their tasks; session callbacks hold weak ones, as the sessions are owned from here.
// Handlers on the io thread use a plain `this`, which holds because close() joins that thread.
struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  HostConfig config;
  PrivateKey identity;
  PeerId id;
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; close() gives it up so that the io
  // thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread ioThread;
  // Dialling ways, asked in turn whether they can reach an address.
  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;  // io thread only after start
  struct Bound {
    asio::ip::tcp::endpoint endpoint;
    bool websocket;
  };
  std::vector<Bound> boundEndpoints;                                 // fixed after start
  // Compares addresses of acceptors, which stay the same when the vector grows because each
  // acceptor is held by a unique_ptr.
  std::set<const asio::ip::tcp::acceptor*> wsAcceptors;              // fixed after start
  // QUIC endpoints on our listen addresses, which also dial; fixed after start.
  std::vector<std::unique_ptr<QuicEndpoint>> quicEndpoints;
  // Dial-only QUIC endpoints for an address family we do not listen on, made on first use.
  std::map<bool, std::unique_ptr<QuicEndpoint>> quicDiallers;  // by is-IPv6; under `mutex`

  // Guards the handler, connection, protection and handshake tables, the dial-only QUIC endpoints,
  // the thread count and the closing flag. It is not recursive: methods named ...Locked expect the
  // caller to hold it and must not lock it again.
  mutable std::mutex mutex;
  std::condition_variable threadsDone;
  std::map<std::string, StreamHandler> handlers;
  std::map<PeerId, std::vector<std::shared_ptr<Connection>>> connections;
  // Peers the connection manager spares, with how many protections each tag holds.
  std::map<PeerId, std::map<std::string, size_t>> protectedPeers;
  // Counts threads from spawn() that have not finished; close() waits until it is 0.
  size_t threads = 0;
  // Set once by close() and not cleared again. Code that adds a thread, handshake or connection
  // tests it under the same lock, so close() cannot miss the new entry.
  bool closing = false;
  // Connections being upgraded, so close() can cut them instead of waiting for their deadlines.
  std::map<uint64_t, std::function<void()>> handshaking;
  // Keys count up and are not reused, so a guard erases its own entry and no later one.
  uint64_t nextHandshake = 0;
  std::chrono::steady_clock::time_point lastThreadRefusalLog;
  std::shared_ptr<ResourceManager> resources;
  // Atomic, since the io thread counts while stats() may read from another thread.
  std::atomic<size_t> acceptFailures{0};
  std::map<asio::ip::tcp::acceptor*, std::unique_ptr<asio::steady_timer>> acceptPauses;  // io thread only
  asio::steady_timer logFlush{io};  // io thread only
  bool logFlushStopped = false;     // io thread only
  std::unique_ptr<RelayClient> relays;  // fixed after start

  // `id` is computed from `identity`, and `resources` from `config`; members are initialised in
  // the order they are declared, so those two must stay declared above them.
  Impl(HostConfig c, PrivateKey key)
      : config(std::move(c)),
        identity(std::move(key)),
        id(PeerId::fromPublicKey(identity.publicKey())),
        resources(ResourceManager::create(config.limits, config.log, localTest(config))) {}

  // A test given by the configuration wins. Otherwise the cache sits behind a shared_ptr, so
  // copies of the returned function share one cache instead of reading the interfaces separately.
  static ResourceManager::LocalTest localTest(const HostConfig& config) {
    if (config.isLocalAddress) return config.isLocalAddress;
    auto cache = std::make_shared<LocalNetworkCache>(LOCAL_NETWORKS_REFRESH);
    return [cache](const std::string& address) { return cache->contains(address); };
  }

  // Runs `task` on a thread of its own that close() waits for; false (task not run) when closing or
  // when the system refuses the thread.
  bool spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (closing) return false;
      // Counted before the thread exists and under the lock that tested `closing`. Counting later
      // would let close() see 0 and finish while a thread was about to start.
      ++threads;
    }
    // `self` keeps the host's state alive until the count has gone down, after the task itself.
    auto thread = startThread([self = shared_from_this(), task = std::move(task)] {
      task();
      std::lock_guard lock(self->mutex);
      if (--self->threads == 0) self->threadsDone.notify_all();
    });
    if (thread) {
      // Nobody joins these threads; the count and threadsDone take the place of joining.
      thread->detach();
      return true;
    }
    std::lock_guard lock(mutex);
    // No thread will take this count back, and close() may already be waiting for it.
    if (--threads == 0) threadsDone.notify_all();
    auto now = Clock::now();
    // The default time point means nothing has been logged yet, so the first refusal is logged at
    // once. The log function runs with the mutex held here and must not call a method that locks
    // it.
    if (config.log && (lastThreadRefusalLog == Clock::time_point{} || now - lastThreadRefusalLog >= THREAD_REFUSAL_LOG_INTERVAL)) {
      lastThreadRefusalLog = now;
      config.log("Refused work for a peer: " + thread.error().text());
    }
    return false;
  }

  // The line that sums up refusals not logged comes when their window ends, even if a flood stops.
  void flushRefusalLog() {
    logFlush.expires_after(RM_LOG_WINDOW);
    logFlush.async_wait([this](std::error_code ec) {
      // cancel() cannot stop a wait that has already run out; the flag keeps such a late call from
      // setting the timer again.
      if (ec || logFlushStopped) return;
      resources->flushLog();
      flushRefusalLog();
    });
  }

  // Accepts until the acceptor closes. Out of descriptors (or memory) the pending connection stays
  // in the backlog, so trying again at once would spin: pause, longer each time it fails again.
  void accept(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds pause = {}) {
    // One accept is pending per acceptor, and each completion starts the next. The reference stays
    // valid because close() destroys the acceptors after the io thread has ended.
    acceptor.async_accept([this, &acceptor, pause](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        onAccepted(std::move(socket), wsAcceptors.count(&acceptor) > 0);
        // Starting without a pause resets the back-off after a success.
        accept(acceptor);
        return;
      }
      if (!isResourceShortage(ec)) {
        accept(acceptor);
        return;
      }
      ++acceptFailures;
      // No pause so far means a first failure, which waits 100 ms; after that the last pause
      // doubles, as 800 ms becomes 1000 and not 1600.
      auto next = pause == std::chrono::milliseconds{} ? ACCEPT_BACKOFF_MIN : std::min(pause * 2, ACCEPT_BACKOFF_MAX);
      auto& timer = acceptPauses[&acceptor];
      if (!timer) timer = std::make_unique<asio::steady_timer>(io);
      timer->expires_after(next);
      timer->async_wait([this, &acceptor, next](std::error_code waitError) {
        // Hands on the pause just waited, so that another failure can double it.
        if (!waitError && acceptor.is_open()) accept(acceptor, next);
      });
    });
  }

  void onAccepted(asio::ip::tcp::socket socket, bool websocket) {
    std::error_code ec;
    auto local = socket.local_endpoint(ec);
    auto remote = socket.remote_endpoint(ec);
    // The remote end may be gone already, and then there is no address to count the connection by.
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      if (closing) return;  // the socket closes here
    }
    // Takes the descriptor away from asio, so that TcpConn owns it and the socket object does not
    // close it.
    int fd = socket.release(ec);
    if (ec) return;
    acceptRaw(std::make_unique<TcpConn>(fd, multiaddrOf(local), multiaddrOf(remote)), ipOf(multiaddrOf(remote)), websocket);
  }

  // Upgrades an inbound raw connection (accepted, or handed over by a relay) on a thread of its own.
  // A slot per handshake, and only a few per `source`: silent connections from one machine cannot
  // take them all, and each is freed at the handshake deadline.
  // `expected`: the peer the connection claims to come from, which the handshake must prove; a
  // failed upgrade goes to `refused`.
  void acceptRaw(std::unique_ptr<RawConnection> raw, const std::string& source, bool websocket = false,
                 std::optional<PeerId> expected = std::nullopt,
                 std::function<void(const std::string&)> refused = nullptr) {
    // Asked for before a thread is started, so a refused source costs no thread.
    auto slot = resources->openHandshake(source);
    if (!slot) return;  // the connection closes here
    // A std::function must be copyable and a unique_ptr is not, so the connection travels in a
    // shared holder that the task empties.
    auto conn = std::make_shared<std::unique_ptr<RawConnection>>(std::move(raw));
    (void)spawn([this, conn, websocket, expected = std::move(expected), refused = std::move(refused),
                 slot = std::move(*slot)] {
      // `refused` hears of a failed upgrade, not of a missing handshake slot or a thread that
      // could not start.
      auto accepted = acceptInbound(std::move(*conn), websocket, expected);
      if (!accepted && refused) refused(accepted.error().text());
    });
  }

  void onRelayedInbound(std::shared_ptr<Stream> stop) {
    // Read now, because the stream is moved away on the next line and the log messages still need
    // the name.
    auto relay = stop->remotePeer().toString();
    auto raw = relays->accept(std::move(stop));
    if (!raw) {
      if (config.log) config.log("Refused a relayed connection through " + relay + ": " + raw.error().text());
      return;
    }
    auto source = (*raw)->remoteAddr().toString();
    // The relay names the source; only the handshake proves it. A peer that authenticates as
    // someone else is refused, so a relay cannot pass one peer off as another.
    auto claimed = (*raw)->remoteAddr().peerId();
    acceptRaw(std::move(*raw), source, false, claimed, [this, relay](const std::string& why) {
      if (config.log) config.log("Refused a relayed connection through " + relay + ": " + why);
    });
  }

  // An accepted connection, WebSocket upgrade first where it came to a WebSocket listener; the one
  // handshake deadline covers that upgrade and the security handshake together.
  Result<std::shared_ptr<Connection>> acceptInbound(std::unique_ptr<RawConnection> raw, bool websocket,
                                                    const std::optional<PeerId>& expected = std::nullopt) {
    // Fixed before the WebSocket upgrade and handed on to upgrade(), so a slow first step leaves
    // less time for the second.
    auto deadline = Clock::now() + config.handshakeTimeout;
    if (websocket) {
      // The upgrade request comes at once from a computer that means to connect.
      raw->setDeadline(std::min(deadline, Clock::now() + config.openingTimeout));
      // Covers the WebSocket step up to the end of this block; upgrade() then registers the
      // connection again for its own steps.
      auto tracked = trackHandshake(*raw);
      if (!tracked) return std::unexpected(tracked.error());
      // Built before `raw` is moved into accept(), after which its address can no longer be asked
      // for.
      Multiaddr local = raw->localAddr().encapsulate(*Multiaddr::parse("/ws"));
      auto ws = WsConn::accept(std::move(raw), std::move(local));
      if (!ws) return std::unexpected(ws.error());
      raw = std::move(*ws);
    }
    return upgrade(std::move(raw), Direction::Inbound, expected, deadline);
  }

  // Registers a connection being upgraded, so close() can cut it instead of waiting for its
  // deadline, until the returned guard goes.
  struct HandshakeGuard {
    Impl* self = nullptr;
    uint64_t key = 0;
    HandshakeGuard(Impl* s, uint64_t k) : self(s), key(k) {}
    // The moved-from guard loses its `self`, so the entry is erased once, by the guard that
    // survives.
    HandshakeGuard(HandshakeGuard&& other) noexcept : self(std::exchange(other.self, nullptr)), key(other.key) {}
    HandshakeGuard& operator=(HandshakeGuard&&) = delete;
    ~HandshakeGuard() {
      if (!self) return;
      std::lock_guard lock(self->mutex);
      self->handshaking.erase(key);
    }
  };
  // The test of `closing` and the new entry share one lock: either close() finds the entry and
  // cuts the connection, or the caller is refused here.
  Result<HandshakeGuard> trackHandshake(RawConnection& raw) {
    std::lock_guard lock(mutex);
    if (closing) return fail("The host is closing.");
    uint64_t key = nextHandshake++;
    handshaking[key] = raw.cutter();
    return HandshakeGuard(this, key);
  }

  // Security and muxer negotiation on a fresh TCP connection, then registration.
  Result<std::shared_ptr<Connection>> upgrade(std::unique_ptr<RawConnection> tcp, Direction direction,
                                              const std::optional<PeerId>& expected,
                                              Clock::time_point deadline = Clock::time_point::max()) {
    // Kept because deadlines are still set on the raw connection after its ownership has moved
    // into the secure stream. It may be used only while that stream lives.
    RawConnection* raw = tcp.get();
    // A dial gives a deadline for all addresses together; the smaller of that and the handshake
    // timeout applies to this one.
    raw->setDeadline(std::min(deadline, Clock::now() + config.handshakeTimeout));
    auto tracked = trackHandshake(*raw);
    if (!tracked) return std::unexpected(tracked.error());
    bool dialler = direction == Direction::Outbound;
    // Copied now, since the handshake takes the connection away.
    Multiaddr local = raw->localAddr(), remote = raw->remoteAddr();
    const auto& offered = config.securityProtocols;
    // The dialler proposes the configured protocols and the listener accepts one it also has; the
    // muxer is agreed the same way below, inside the encrypted stream.
    auto security = dialler ? multistreamSelect(*tcp, offered) : multistreamHandle(*tcp, [&](std::string_view p) {
      return std::find(offered.begin(), offered.end(), p) != offered.end();
    });
    if (!security) return std::unexpected(security.error());
    // Any agreed name other than TLS is taken as Noise, so securityProtocols may list only these
    // two. `expected` is passed on for the handshake to check the peer against.
    auto secure = *security == TLS_PROTOCOL ? tlsHandshake(std::move(tcp), identity, dialler, expected)
                                            : noiseHandshake(std::move(tcp), identity, dialler, expected);
    if (!secure) return std::unexpected(secure.error());
    auto muxer = dialler ? multistreamSelect(*secure->stream, {std::string(YAMUX_PROTOCOL)})
                         : multistreamHandle(*secure->stream, [](std::string_view p) { return p == YAMUX_PROTOCOL; });
    if (!muxer) return std::unexpected(muxer.error());
    // The handshake deadline would otherwise cut the working connection later; from here on a
    // timeout applies to writes.
    raw->setDeadline(Clock::time_point::max());
    raw->setWriteTimeout(config.writeTimeout);
    // Counted only now, because the limits go by peer and the handshake has just proved which peer
    // it is.
    auto granted = resources->openConnection(direction, secure->remotePeer, ipOf(remote));
    if (!granted) {
      secure->stream->reset();
      return std::unexpected(granted.error());
    }

    auto conn = std::make_shared<Connection>(secure->remotePeer, secure->remoteKey, direction, local, remote);
    conn->resources = std::move(*granted);
    auto session = YamuxSession::create(std::move(secure->stream), dialler, resources->memoryAccount(conn->peer));
    conn->session = session;
    // `conn` shares ownership of the session, so the reference stays valid when the local pointer
    // goes.
    return adopt(std::move(conn), *session);
  }

  // Starts a fresh connection's session with the host's handlers and registers the connection.
  template <class Session>
  Result<std::shared_ptr<Connection>> adopt(std::shared_ptr<Connection> conn, Session& session) {
    // The connection owns the session and the session keeps these callbacks; strong pointers in
    // them would form a ring that is never freed. `auto s` takes the stream pointer of either
    // session type. A stream that arrives after the host or connection has gone is reset.
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<Connection> weakConn = conn;
    auto started = session.start(
        [weak, weakConn](auto s) {
          auto self = weak.lock();
          auto c = weakConn.lock();
          if (self && c) {
            self->onInboundStream(c, std::move(s));
          } else {
            s->reset();
          }
        },
        [weak, weakConn](const std::string&) {
          if (auto self = weak.lock()) self->onConnectionClosed(weakConn);
        });
    // The connection is not in the table yet, so closing its session is all there is to undo.
    if (!started) {
      conn->session->close();
      return std::unexpected(started.error());
    }
    std::vector<std::shared_ptr<Connection>> victims;
    bool lateForClose = false;
    {
      // close() copies the table under this lock. So the connection is either in that copy and
      // closed there, or sees `closing` here and is closed below.
      std::lock_guard lock(mutex);
      lateForClose = closing;
      if (!closing) {
        connections[conn->peer].push_back(conn);
        victims = trimLocked(conn);
      }
    }
    // Done after the lock is released, as closing waits for threads that may need the mutex.
    if (!victims.empty()) closeLater(std::move(victims));
    if (lateForClose) {
      // The io thread may be gone already; this thread is none of the session's, so it can join them.
      conn->session->close();
      return fail("The host is closing.");
    }
    return conn;
  }

  // Connection manager: beyond the high mark, connections go down to the low mark, those without
  // streams first, oldest first within each kind (open streams cost a peer nothing, so they cannot
  // buy a connection its place). Protected peers and the connection just made (its caller is about
  // to use it) are spared.
  std::vector<std::shared_ptr<Connection>> trimLocked(const std::shared_ptr<Connection>& fresh) {
    // The new connection is already in the table and counts here. With marks of 100 and 80, the
    // 101st connection makes 21 others close.
    size_t total = 0;
    for (auto& [peer, list] : connections) total += list.size();
    if (total <= config.connectionsHighWater) return {};
    struct Candidate {
      bool busy;
      std::shared_ptr<Connection> conn;
    };
    std::vector<Candidate> candidates;
    for (auto& [peer, list] : connections) {
      // Protected peers count in the total but are no candidates, so the table can stay above the
      // low mark.
      if (protectedPeers.count(peer)) continue;
      for (auto& c : list) {
        if (c != fresh) candidates.push_back({c->session->streamCount() > 0, c});
      }
    }
    // false sorts before true, so connections without streams come first, and the earlier opening
    // time decides among equals.
    std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) {
      return std::tie(a.busy, a.conn->opened) < std::tie(b.busy, b.conn->opened);
    });
    std::vector<std::shared_ptr<Connection>> victims;
    for (auto& [busy, c] : candidates) {
      if (total <= config.connectionsLowWater) break;
      // Removal waits until this loop because it can erase a peer's list, which would have upset
      // the walk over the table above.
      removeLocked(c);
      victims.push_back(c);
      --total;
    }
    return victims;
  }

  // Gives back one protection under a tag and returns whether the peer is still protected. With
  // "relay" held twice, the first call leaves 1 and returns true, the second erases the tag and
  // then the peer. An unknown tag changes nothing.
  bool unprotectLocked(const PeerId& peer, const std::string& tag) {
    auto it = protectedPeers.find(peer);
    if (it == protectedPeers.end()) return false;
    auto t = it->second.find(tag);
    if (t != it->second.end() && --t->second == 0) it->second.erase(t);
    if (!it->second.empty()) return true;
    protectedPeers.erase(it);
    return false;
  }

  // Does nothing for a connection that has already left the table, so trimming and the close
  // callback can both call it. A peer's last connection takes its entry with it.
  void removeLocked(const std::shared_ptr<Connection>& c) {
    auto it = connections.find(c->peer);
    if (it == connections.end()) return;
    std::erase(it->second, c);
    if (it->second.empty()) connections.erase(it);
  }

  // Joins the sessions' threads off the caller's thread (which may be one of them). The GoAways go
  // out together, so the io thread waits for the slowest flush once, not once per connection.
  void closeLater(std::vector<std::shared_ptr<Connection>> victims) {
    asio::post(io, [victims = std::move(victims)] { closeAll(victims); });
  }

  static void closeAll(const std::vector<std::shared_ptr<Connection>>& all) {
    for (auto& c : all) c->session->goAway();
    for (auto& c : all) c->session->close();
  }

  void onConnectionClosed(const std::weak_ptr<Connection>& weakConn) {
    auto c = weakConn.lock();
    if (!c) return;
    {
      std::lock_guard lock(mutex);
      // The connection may be gone from the table already, trimmed or taken by close().
      removeLocked(c);
    }
    closeLater({c});
  }

  // Admits a stream in steps: the peer's stream limit, then the connection's limit on negotiating
  // streams, then a thread that agrees on the protocol and runs the handler. A refusal at any step
  // resets the stream.
  void onInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<MuxedStream> s) {
    auto granted = resources->openStream(Direction::Inbound, c->peer);
    if (!granted) {
      s->reset();
      return;
    }
    // fetch_add returns the value before adding: with 32 streams pending the next one reads 32,
    // takes its count back and is reset.
    if (c->pendingInbound.fetch_add(1) >= MAX_PENDING_INBOUND_STREAMS) {
      c->pendingInbound.fetch_sub(1);
      s->reset();
      return;
    }
    // The task moves the stream out of the holder, so its closure keeps no reference of its own
    // while the handler runs.
    auto holder = std::make_shared<std::shared_ptr<MuxedStream>>(s);
    bool started = spawn([this, c, holder, streamGrant = std::move(*granted)] {
      auto stream = std::move(*holder);
      stream->setReadDeadline(Clock::now() + config.streamNegotiationTimeout);
      // The mutex is taken for each name looked up and not for the whole negotiation, which waits
      // for the peer.
      auto proto = multistreamHandle(*stream, [this](std::string_view p) {
        std::lock_guard lock(mutex);
        return handlers.count(std::string(p)) > 0;
      });
      // The slot covers negotiation alone and is given back on success and failure, so
      // long-running handlers do not use up the limit of 32.
      c->pendingInbound.fetch_sub(1);
      if (!proto) {
        stream->reset();
        return;
      }
      stream->setReadDeadline(Clock::time_point::max());
      StreamHandler handler;
      {
        // Looked up again, because the handler may have been removed or replaced since the name
        // was accepted. It is copied so that it can run without the lock.
        std::lock_guard lock(mutex);
        auto it = handlers.find(*proto);
        if (it != handlers.end()) handler = it->second;
      }
      if (!handler) {
        stream->reset();
        return;
      }
      // This limit needs the protocol's name, so it comes after negotiation, on top of the grant
      // for the stream itself. The Stream then holds both.
      auto protocolGrant = resources->setStreamProtocol(c->peer, *proto);
      if (!protocolGrant) {
        stream->reset();
        return;
      }
      handler(std::make_shared<Stream>(std::move(stream), Direction::Inbound, c->peer, *proto,
                                       std::vector{streamGrant, std::move(*protocolGrant)}));
    });
    // The task never ran, so its count and the stream are still this function's to give back.
    if (!started) {
      c->pendingInbound.fetch_sub(1);
      s->reset();
    }
  }

  QuicOptions quicOptions() const {
    return {identity, config.handshakeTimeout, resources, config.openingTimeout, config.quicRetryFrom};
  }

  // A QUIC connection whose handshake completed: counted and registered like an upgraded TCP one.
  Result<std::shared_ptr<Connection>> adoptQuic(const std::shared_ptr<QuicSession>& session, Direction direction) {
    {
      // An early way out before anything is counted; adopt() tests `closing` again when it
      // registers the connection.
      std::lock_guard lock(mutex);
      if (closing) {
        session->close();
        return fail("The host is closing.");
      }
    }
    auto granted = resources->openConnection(direction, session->remotePeer(), ipOf(session->remoteAddr()));
    if (!granted) {
      session->close();
      return std::unexpected(granted.error());
    }
    auto conn = std::make_shared<Connection>(session->remotePeer(), session->remoteKey(), direction,
                                             session->localAddr(), session->remoteAddr());
    conn->resources = std::move(*granted);
    conn->session = session;
    return adopt(std::move(conn), *session);
  }

  // Dials from a listening endpoint of the right address family, or from a dial-only one that is
  // made once and then shared.
  Status dialQuic(const asio::ip::udp::endpoint& remote, const PeerId& peer, Clock::time_point deadline) {
    QuicEndpoint* endpoint = nullptr;
    bool v6 = remote.address().is_v6();
    for (auto& e : quicEndpoints) {
      if (e->localEndpoint().address().is_v6() == v6) endpoint = e.get();
    }
    if (!endpoint) {
      // Held while the endpoint is made, so that two dials at once do not each make one.
      std::lock_guard lock(mutex);
      if (closing) return fail("The host is closing.");
      auto& dialler = quicDiallers[v6];
      if (!dialler) {
        // Port 0 lets the system choose, and the null callback means no handler for inbound
        // connections.
        auto made = QuicEndpoint::create(asio::ip::udp::endpoint(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0),
                                         quicOptions(), nullptr);
        if (!made) return std::unexpected(made.error());
        dialler = std::move(*made);
      }
      // Used without the lock from here: entries are not erased from the map, and the unique_ptr
      // keeps the endpoint in place.
      endpoint = dialler.get();
    }
    auto session = endpoint->dial(remote, peer, std::min(deadline, Clock::now() + config.handshakeTimeout));
    if (!session) return std::unexpected(session.error());
    auto conn = adoptQuic(*session, Direction::Outbound);
    if (!conn) return std::unexpected(conn.error());
    return {};
  }

  // Looks from the back of the list, where adopt() puts new connections, so the newest one wins. A
  // closed session can stand in the table until its callback removes it and is passed over.
  std::shared_ptr<Connection> liveConnection(const PeerId& peer) const {
    std::lock_guard lock(mutex);
    auto it = connections.find(peer);
    if (it == connections.end()) return nullptr;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
      if (!(*c)->session->isClosed()) return *c;
    }
    return nullptr;
  }

  // Which of a peer's addresses worked, so a user can see which way a computer was reached.
  void logConnected(const PeerId& peer, const Multiaddr& addr) {
    if (config.log) config.log("Connected to " + peer.toString() + " at " + addr.toString() + ".");
  }

  // Tries the addresses one after another, best rank first, until one gives an authenticated
  // connection or the deadline passes. An existing live connection counts as success without
  // dialling.
  Status connect(const PeerInfo& peer, Clock::time_point deadline) {
    if (peer.id == id) return fail("A host does not connect to itself.");
    if (liveConnection(peer.id)) return {};
    {
      std::lock_guard lock(mutex);
      if (closing) return fail("The host is closing.");
    }
    std::string lastError = "No address to dial.";
    std::vector<Multiaddr> addrs = peer.addrs;
    // Stable, so addresses of equal rank keep the order the caller gave them.
    std::stable_sort(addrs.begin(), addrs.end(), [](auto& a, auto& b) { return dialRank(a) < dialRank(b); });
    for (const auto& addr : addrs) {
      bool relayed = isCircuitAddr(addr);
      // A relayed address names the relay in a /p2p/ part of its own; the relay client checks the target's.
      if (auto inAddr = addr.peerId(); !relayed && inAddr && *inAddr != peer.id) {
        lastError = "The address " + addr.toString() + " belongs to another peer.";
        continue;
      }
      if (auto udp = quicEndpoint(addr); udp && !relayed) {
        // The deadline is for the whole call; this stops before starting on another address, not
        // after the last.
        if (Clock::now() >= deadline) {
          lastError = "Connecting timed out.";
          break;
        }
        auto dialled = dialQuic(*udp, peer.id, deadline);
        if (dialled) {
          logConnected(peer.id, addr);
          return {};
        }
        lastError = dialled.error().text();
        continue;
      }
      Transport* transport = nullptr;
      for (auto& t : transports) {
        // Relayed addresses are kept from the transports even if one could dial the relay part,
        // since the relay client handles them.
        if (!relayed && t->canDial(addr)) transport = t.get();
      }
      if (!transport && !relayed) {
        lastError = "Dialling " + addr.toString() +
                    " is not supported; only TCP and WebSocket (over IPv4, IPv6 and DNS names) and QUIC over IPv4 "
                    "and IPv6 are.";
        continue;
      }
      if (Clock::now() >= deadline) {
        lastError = "Connecting timed out.";
        break;
      }
      {
        // Tested again for each address, because earlier attempts may have taken long enough for
        // close() to begin.
        std::lock_guard lock(mutex);
        if (closing) return fail("The host is closing.");
      }
      // A direct dial is also held to dialTimeout, so one silent address does not use up the time
      // of those after it.
      auto raw = relayed ? relays->dial(addr, peer.id, deadline)
                         : transport->dial(addr, std::min(deadline, Clock::now() + config.dialTimeout));
      if (!raw) {
        lastError = raw.error().text();
        continue;
      }
      auto conn = upgrade(std::move(*raw), Direction::Outbound, peer.id, deadline);
      if (conn) {
        logConnected(peer.id, addr);
        return {};
      }
      lastError = conn.error().text();
    }
    // Reports the last failure, or the opening text if there was no address to try.
    return fail(lastError);
  }

  // Opens a stream on an existing connection and agrees on one protocol; it does not dial, so
  // callers connect first. The grant is taken before the stream exists and goes back by itself on
  // the failure paths.
  Result<std::shared_ptr<Stream>> newStream(const PeerId& peer, const std::string& protocol) {
    auto c = liveConnection(peer);
    if (!c) return fail("There is no connection to " + peer.toString() + ".");
    auto granted = resources->openStream(Direction::Outbound, peer);
    if (!granted) return std::unexpected(granted.error());
    auto s = c->session->newStream();
    if (!s) return std::unexpected(s.error());
    (*s)->setReadDeadline(Clock::now() + config.streamNegotiationTimeout);
    auto chosen = multistreamSelect(**s, {protocol});
    if (!chosen) {
      (*s)->reset();
      return std::unexpected(chosen.error());
    }
    (*s)->setReadDeadline(Clock::time_point::max());
    return std::make_shared<Stream>(*s, Direction::Outbound, peer, protocol, std::vector{std::move(*granted)});
  }

  std::vector<Multiaddr> listenAddrs() const {
    std::vector<Multiaddr> out;
    ifaddrs* list = nullptr;
    // With no interface list, wildcard listeners give no addresses, while those bound to one
    // address still do.
    if (::getifaddrs(&list) != 0) list = nullptr;
    // A wildcard address stands for each interface address of its family.
    auto expand = [&](const asio::ip::address& address, uint16_t port, auto make) {
      if (!address.is_unspecified()) {
        out.push_back(address.is_v4() ? make(std::span<const uint8_t>(address.to_v4().to_bytes()), port)
                                      : make(std::span<const uint8_t>(address.to_v6().to_bytes()), port));
        return;
      }
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (address.is_v4() && i->ifa_addr->sa_family == AF_INET) {
          // The family was tested just before, which is what allows this cast; the address bytes
          // are in network order, as a multiaddr has them.
          auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
          out.push_back(make(std::span(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4), port));
        } else if (address.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
          // A link-local address works only together with an interface zone, which the address
          // built here does not carry.
          if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
          out.push_back(make(std::span(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16), port));
        }
      }
    };
    static const Multiaddr WS = *Multiaddr::parse("/ws");
    for (const auto& [ep, websocket] : boundEndpoints) {
      // Marks where this endpoint's addresses begin, so that /ws goes on these and not on those of
      // earlier endpoints.
      size_t first = out.size();
      expand(ep.address(), ep.port(), Multiaddr::fromIpTcp);
      if (websocket) {
        for (size_t i = first; i < out.size(); ++i) out[i] = out[i].encapsulate(WS);
      }
    }
    for (const auto& q : quicEndpoints) {
      auto ep = q->localEndpoint();
      expand(ep.address(), ep.port(), Multiaddr::fromIpQuic);
    }
    if (list) ::freeifaddrs(list);
    for (auto& a : relays->relayedAddrs()) out.push_back(std::move(a));
    return out;
  }

  // A bound endpoint's addresses, one per interface when it is bound to all.

  std::vector<std::string> protocolList() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [p, h] : handlers) out.push_back(p);
    return out;
  }

  void handleIdentify(const std::shared_ptr<Stream>& s) {
    pb::Identify msg;
    auto key = identity.publicKey().toProtobuf();
    msg.set_publickey(key.data(), key.size());
    // listenAddrs() puts relayed addresses last, so they are the first to go when the record is
    // cut to size below.
    for (const auto& a : listenAddrs()) {
      auto b = a.toBytes();
      msg.add_listenaddrs(b.data(), b.size());
    }
    for (const auto& p : protocolList()) msg.add_protocols(p);
    // Tells the peer its address as seen from here. It comes from the newest live connection,
    // which need not be the one this stream runs on.
    if (auto c = liveConnection(s->remotePeer())) {
      auto b = c->remoteAddr.toBytes();
      msg.set_observedaddr(b.data(), b.size());
    }
    msg.set_protocolversion(std::string(PROTOCOL_VERSION));
    msg.set_agentversion(config.agentVersion);
    // Some implementations read a single record of at most 4 KiB: drop listen addresses until it fits.
    while (msg.ByteSizeLong() > MAX_IDENTIFY_SEND && msg.listenaddrs_size() > 0) msg.mutable_listenaddrs()->RemoveLast();
    std::vector<uint8_t> out;
    std::string body = msg.SerializeAsString();
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    // Ending the stream marks the end of the record, since identify() reads until then.
    if (s->write(out)) (void)s->closeWrite();
  }

  // Reads the peer's whole record, which may come as several length-prefixed messages, merges them
  // and checks the key before using the contents.
  Result<IdentifyInfo> identify(const PeerId& peer) {
    auto s = newStream(peer, std::string(IDENTIFY_PROTOCOL));
    if (!s) return std::unexpected(s.error());
    (*s)->setReadDeadline(Clock::now() + config.streamNegotiationTimeout);
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    for (;;) {
      auto n = (*s)->read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      all.insert(all.end(), buf, buf + *n);
      // Checked after each read, so memory use stays within the limit plus one buffer.
      if (all.size() > MAX_IDENTIFY_BYTES) {
        (*s)->reset();
        return fail("The peer's identify record is too large.");
      }
    }
    (void)(*s)->closeWrite();
    pb::Identify merged;
    for (size_t pos = 0; pos < all.size();) {
      auto len = readVarint(std::span(all).subspan(pos));
      // Compares the length with what remains instead of adding it to `pos`, where a huge value
      // could wrap around.
      if (!len || len->value > all.size() - pos - len->size) return fail("The peer's identify record is malformed.");
      pb::Identify part;
      if (!part.ParseFromArray(all.data() + pos + len->size, static_cast<int>(len->value))) {
        return fail("The peer's identify record is malformed.");
      }
      // Lists from the parts are joined, while for single fields a later part replaces an earlier
      // one.
      merged.MergeFrom(part);
      pos += len->size + len->value;
    }
    if (!merged.has_publickey()) return fail("The peer's identify record has no public key.");
    auto key = PublicKey::fromProtobuf(bytesOf(merged.publickey()));
    // The key must fit the peer ID asked for, or the record is refused as a whole.
    if (!key || !peer.matches(*key)) return fail("The peer's identify record names another key.");
    IdentifyInfo info{merged.protocolversion(), merged.agentversion(), {}, {}, std::nullopt};
    for (const auto& p : merged.protocols()) info.protocols.push_back(p);
    for (const auto& a : merged.listenaddrs()) {
      // An address that cannot be decoded is left out; the rest of the record still counts.
      if (auto m = Multiaddr::fromBytes(bytesOf(a))) info.listenAddrs.push_back(*m);
    }
    if (merged.has_observedaddr()) {
      if (auto m = Multiaddr::fromBytes(bytesOf(merged.observedaddr()))) info.observedAddr = *m;
    }
    return info;
  }

  // Echoes blocks of 32 bytes until the peer ends the stream, a write fails or no full block
  // arrives in time.
  static void handlePing(const std::shared_ptr<Stream>& s) {
    s->setReadDeadline(Clock::now() + PING_TIMEOUT);
    uint8_t buf[PING_SIZE];
    while (readExact(*s, buf) && s->write(buf)) {
      s->setReadDeadline(Clock::now() + PING_TIMEOUT);
    }
    (void)s->closeWrite();
  }

  Result<std::chrono::nanoseconds> ping(const PeerId& peer) {
    auto s = newStream(peer, std::string(PING_PROTOCOL));
    if (!s) return std::unexpected(s.error());
    (*s)->setReadDeadline(Clock::now() + PING_TIMEOUT);
    uint8_t out[PING_SIZE], in[PING_SIZE];
    // Fresh random bytes, so the comparison below shows that the answer belongs to this ping.
    randomBytes(out);
    // Starts after the stream is open and its protocol agreed, so the result covers the echo
    // alone.
    auto start = Clock::now();
    if (auto ok = (*s)->write(out); !ok) return std::unexpected(ok.error());
    if (auto ok = readExact(**s, in); !ok) return std::unexpected(ok.error());
    auto rtt = Clock::now() - start;
    (void)(*s)->close();
    if (std::memcmp(in, out, PING_SIZE) != 0) return fail("The peer answered the ping with other bytes.");
    return rtt;
  }

  // Shuts down in order: refuse new work, cut what is connecting, close sessions, wait for the
  // counted threads, then stop the io thread. It must not be called from a stream handler, which
  // would be waiting for its own thread to finish.
  Status close() {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex);
      // A second call returns at once, even while the first is still at work.
      if (closing) return {};
      closing = true;
      for (auto& [peer, list] : connections) all.insert(all.end(), list.begin(), list.end());
      connections.clear();
      // Runs with the mutex held, so a cutter must not take it. The entries stay for their guards
      // to erase.
      for (auto& [key, cut] : handshaking) cut();
    }
    // The relay client runs its tasks through spawn(), so it has to be told to stop before the
    // wait for the thread count.
    relays->stop();
    for (auto& t : transports) t->close();
    // The acceptors and timers belong to the io thread, so they are closed there and not from this
    // one.
    asio::post(io, [this] {
      for (auto& a : acceptors) {
        std::error_code ignored;
        a->close(ignored);
      }
      for (auto& [a, timer] : acceptPauses) timer->cancel();
      logFlushStopped = true;
      logFlush.cancel();
    });
    closeAll(all);
    for (auto& q : quicEndpoints) q->close();
    {
      // No further dial-only endpoint can appear, as dialQuic() tests `closing` under this lock.
      std::lock_guard lock(mutex);
      for (auto& [v6, q] : quicDiallers) q->close();
    }
    {
      std::unique_lock lock(mutex);
      // Waits for running handlers too, so one that does not return holds up the shutdown.
      threadsDone.wait(lock, [&] { return threads == 0; });
    }
    // Comes last, because sessions still being closed may need the io thread; run() returns once
    // the remaining work is done.
    work.reset();
    if (ioThread.joinable()) ioThread.join();
    // Pending accepts refer to these acceptors, so they are destroyed after the thread that ran
    // them.
    acceptors.clear();
    return {};
  }
};

// Opens the listeners, then sets up transports, relays and the built-in handlers, and starts the
// io thread and the relay client at the end. An address that cannot be parsed or is of an
// unsupported kind fails the whole call, while one that cannot be bound is passed over.
Result<std::unique_ptr<Host>> Host::create(HostConfig config) {
  // Replaced in both branches below, so this key does not become the identity.
  PrivateKey key = PrivateKey::generateEd25519();
  if (config.identity) {
    key = *config.identity;
  } else {
    // Without a configured identity each host gets a new key, and so a new peer ID.
    auto rsa = PrivateKey::generateRsa(2048);
    if (!rsa) return std::unexpected(rsa.error());
    key = *rsa;
  }
  auto impl = std::make_shared<Impl>(config, key);
  // Keeps the first failure, which is reported only if no listener at all could be opened.
  std::string listenError;
  for (const auto& text : config.listenAddrs) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return std::unexpected(addr.error());
    if (auto udp = quicEndpoint(*addr)) {
      // The endpoint is owned by the Impl, so a strong pointer in its callback would keep both
      // alive for good.
      std::weak_ptr<Impl> weak = impl;
      auto quic = QuicEndpoint::create(*udp, impl->quicOptions(), [weak](std::shared_ptr<QuicSession> session) {
        auto self = weak.lock();
        if (self) {
          (void)self->adoptQuic(session, Direction::Inbound);
        } else {
          session->close();
        }
      });
      if (!quic) {
        if (listenError.empty()) listenError = "Could not listen on " + text + ": " + quic.error().text();
        continue;
      }
      impl->quicEndpoints.push_back(std::move(*quic));
      continue;
    }
    auto endpoint = tcpEndpoint(*addr);
    bool websocket = false;
    // The assignment is meant: the WebSocket form is tried once the address has proved not to be
    // plain TCP.
    if (!endpoint && (endpoint = wsListenEndpoint(*addr))) websocket = true;
    if (!endpoint) {
      return fail("Listening on " + text + " is not supported; only TCP, WebSocket and QUIC over IPv4 and IPv6 are.");
    }
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl->io);
    std::error_code ec;
    acceptor->open(endpoint->protocol(), ec);
    // Lets a restarted program bind its port again while old connections still linger in the
    // system.
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    // Separate IPv4 and IPv6 listeners may then share a port number.
    if (!ec && endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // A machine without IPv6 (or without IPv4) still runs on the other family, as other hosts do.
      if (listenError.empty()) listenError = "Could not listen on " + text + ": " + ec.message() + ".";
      continue;
    }
    // Asks the acceptor for its address, because a listen address with port 0 gets its real port
    // from the system.
    impl->boundEndpoints.push_back({acceptor->local_endpoint(ec), websocket});
    if (websocket) impl->wsAcceptors.insert(acceptor.get());
    impl->acceptors.push_back(std::move(acceptor));
  }
  // No listen addresses at all is allowed and makes a host that only dials.
  if (impl->acceptors.empty() && impl->quicEndpoints.empty() && !config.listenAddrs.empty()) return fail(listenError);
  impl->transports.push_back(std::make_unique<TcpTransport>(impl->io));
  impl->transports.push_back(std::make_unique<WsTransport>(impl->io, config.caFile));
  // The relay client and the handlers are members of Impl, so they get a plain pointer; a
  // shared_ptr would make Impl own itself.
  Impl* raw = impl.get();
  RelayClient::Options relayOptions;
  for (const auto& text : config.relays) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return std::unexpected(addr.error());
    // The peer ID is what connect() checks the relay's handshake against, and a relay reached
    // through another relay is refused.
    if (!addr->peerId() || isCircuitAddr(*addr)) return fail("The relay address " + text + " needs its /p2p/ part.");
    relayOptions.relays.push_back(*addr);
  }
  relayOptions.retryMin = config.relayRetry;
  relayOptions.exchangeTimeout = config.handshakeTimeout;
  RelayClient::HostOps ops;
  ops.connect = [raw](const PeerInfo& p, Clock::time_point deadline) { return raw->connect(p, deadline); };
  ops.newStream = [raw](const PeerId& p, const std::string& protocol) { return raw->newStream(p, protocol); };
  ops.isConnected = [raw](const PeerId& p) { return raw->liveConnection(p) != nullptr; };
  // Calls are counted under the tag "relay", so each `true` needs its own `false` before the peer
  // can be trimmed again.
  ops.protect = [raw](const PeerId& p, bool on) {
    std::lock_guard lock(raw->mutex);
    if (on) {
      ++raw->protectedPeers[p]["relay"];
    } else {
      raw->unprotectLocked(p, "relay");
    }
  };
  ops.spawn = [raw](std::function<void()> task) { return raw->spawn(std::move(task)); };
  ops.log = config.log;
  impl->relays = std::make_unique<RelayClient>(impl->id, std::move(relayOptions), std::move(ops));
  impl->handlers[std::string(RELAY_STOP_PROTOCOL)] = [raw](std::shared_ptr<Stream> s) {
    raw->onRelayedInbound(std::move(s));
  };
  impl->handlers[std::string(IDENTIFY_PROTOCOL)] = [raw](std::shared_ptr<Stream> s) { raw->handleIdentify(s); };
  impl->handlers[std::string(PING_PROTOCOL)] = [](std::shared_ptr<Stream> s) { Impl::handlePing(s); };
  // This only queues the accepts; no TCP connection is taken until the io thread below runs, when
  // the handlers are in place.
  for (auto& a : impl->acceptors) impl->accept(*a);
  if (config.log) impl->flushRefusalLog();
  auto ioThread = startThread([raw] { raw->io.run(); });
  if (!ioThread) return std::unexpected(ioThread.error());
  impl->ioThread = std::move(*ioThread);
  // Started after the io thread, on whose context the transports that dial the relays are built.
  impl->relays->start();
  return std::unique_ptr<Host>(new Host(impl));
}

Host::~Host() { (void)close(); }
const PeerId& Host::peerId() const { return impl_->id; }
const PublicKey& Host::publicKey() const { return impl_->identity.publicKey(); }
std::vector<Multiaddr> Host::listenAddrs() const { return impl_->listenAddrs(); }

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // A handler already running goes on with its own copy; streams that look up the name later get
  // the new one.
  impl_->handlers[protocol] = std::move(handler);
}

void Host::removeStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.erase(protocol);
}

Status Host::connect(const PeerInfo& peer) {
  // The timeout covers the attempts at all the peer's addresses together.
  return impl_->connect(peer, std::chrono::steady_clock::now() + impl_->config.connectTimeout);
}
Status Host::connect(const PeerInfo& peer, std::chrono::steady_clock::time_point deadline) {
  return impl_->connect(peer, deadline);
}
Result<std::shared_ptr<Stream>> Host::newStream(const PeerId& peer, const std::string& protocol) {
  return impl_->newStream(peer, protocol);
}
Result<IdentifyInfo> Host::identify(const PeerId& peer) { return impl_->identify(peer); }
Result<std::chrono::nanoseconds> Host::ping(const PeerId& peer) { return impl_->ping(peer); }
bool Host::isConnected(const PeerId& peer) const { return impl_->liveConnection(peer) != nullptr; }

size_t Host::connectionCount() const {
  // Includes closed connections whose callback has not removed them yet.
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (auto& [p, list] : impl_->connections) n += list.size();
  return n;
}

HostStats Host::stats() const { return {impl_->resources->usage(), impl_->acceptFailures.load()}; }

void Host::protect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(impl_->mutex);
  // Creates the entry if needed, so a peer can be protected before it is connected. Calls add up
  // and each needs its own unprotect().
  ++impl_->protectedPeers[peer][tag];
}

bool Host::unprotect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(impl_->mutex);
  return impl_->unprotectLocked(peer, tag);
}

bool Host::isProtected(const PeerId& peer) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->protectedPeers.count(peer) > 0;
}

// Takes one protection and returns a guard that gives it back. The guard holds the host weakly, so
// it may outlive the host.
Host::Protection Host::protectWhile(const PeerId& peer, const std::string& tag) {
  protect(peer, tag);
  Protection p;
  p.host_ = impl_;
  p.peer_ = peer;
  p.tag_ = tag;
  return p;
}

Host::Protection::Protection(Protection&& other) noexcept
    : host_(std::move(other.host_)), peer_(std::move(other.peer_)), tag_(std::move(other.tag_)) {
  // A moved-from optional still holds a value, so without the reset both guards would give the
  // protection back.
  other.peer_.reset();
}

Host::Protection& Host::Protection::operator=(Protection&& other) noexcept {
  if (this != &other) {
    // Takes over this guard's present protection and gives it back at the end of the block, after
    // the new one is in place.
    Protection old(std::move(*this));
    host_ = std::move(other.host_);
    peer_ = std::move(other.peer_);
    tag_ = std::move(other.tag_);
    other.peer_.reset();
  }
  return *this;
}

Host::Protection::~Protection() {
  auto impl = host_.lock();
  // Nothing to give back if the host is gone or the protection was moved to another guard.
  if (!impl || !peer_) return;
  // `impl` is declared before the lock and so destroyed after it, which keeps the mutex alive
  // until it is released.
  std::lock_guard lock(impl->mutex);
  impl->unprotectLocked(*peer_, tag_);
}

Status Host::close() { return impl_->close(); }

}  // namespace varbo::p2p
