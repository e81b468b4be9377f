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
#include <thread>

#include "p2p/crypto.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/tcp_conn.h"
#include "p2p/varint.h"
#include "p2p/yamux.h"
#include "proto/identify.pb.h"

namespace varbo::p2p {

namespace {
// Connections being upgraded at once (each holds a thread); further inbound TCP connections are
// closed at once, so a flood of idle sockets cannot exhaust threads.
constexpr size_t MAX_PENDING_HANDSHAKES = 64;
// Inbound streams of one connection still negotiating their protocol; more are reset.
constexpr size_t MAX_PENDING_INBOUND_STREAMS = 32;
// An identify record is one message of a few KiB; we accept up to a few, as other implementations send.
constexpr size_t MAX_IDENTIFY_BYTES = 8 * 1024;
constexpr size_t MAX_IDENTIFY_SEND = 4096;
constexpr size_t PING_SIZE = 32;
constexpr auto PING_TIMEOUT = std::chrono::seconds(10);
constexpr std::string_view PROTOCOL_VERSION = "ipfs/0.1.0";

using Clock = std::chrono::steady_clock;

Multiaddr fromEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return Multiaddr::fromIpTcp(b, ep.port());
  }
  auto b = addr.to_v6().to_bytes();
  return Multiaddr::fromIpTcp(b, ep.port());
}

// The TCP endpoint of an address of the form /ip4|ip6/.../tcp/port[/p2p/id].
std::optional<asio::ip::tcp::endpoint> tcpEndpoint(const Multiaddr& addr) {
  Multiaddr bare = addr.withoutPeerId();
  const auto& c = bare.components();
  if (c.size() != 2 || c[1].code != proto::TCP) return std::nullopt;
  uint16_t port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].code == proto::IP4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), c[0].value.data(), 4);
    return asio::ip::tcp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].code == proto::IP6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c[0].value.data(), 16);
    return asio::ip::tcp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<YamuxStream> inner, Direction direction, PeerId remotePeer, std::string protocol)
    : inner_(std::move(inner)), direction_(direction), remotePeer_(std::move(remotePeer)), protocol_(std::move(protocol)) {}

Result<size_t> Stream::read(std::span<uint8_t> buffer) { return inner_->read(buffer); }
Status Stream::write(std::span<const uint8_t> data) { return inner_->write(data); }
Status Stream::closeWrite() { return inner_->closeWrite(); }
void Stream::reset() { inner_->reset(); }
Status Stream::close() { return inner_->closeWrite(); }
void Stream::setReadDeadline(Clock::time_point deadline) { inner_->setReadDeadline(deadline); }

// ---- Host ----

struct Connection {
  Connection(PeerId p, PublicKey k, Direction d, Multiaddr l, Multiaddr r)
      : peer(std::move(p)), key(std::move(k)), direction(d), localAddr(std::move(l)), remoteAddr(std::move(r)) {}
  PeerId peer;
  PublicKey key;
  Direction direction;
  Multiaddr localAddr;
  Multiaddr remoteAddr;
  Clock::time_point opened = Clock::now();
  std::shared_ptr<YamuxSession> session;
  std::atomic<size_t> pendingInbound{0};
};

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  HostConfig config;
  PrivateKey identity;
  PeerId id;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread ioThread;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;  // io thread only after start
  std::vector<asio::ip::tcp::endpoint> boundEndpoints;               // fixed after start

  mutable std::mutex mutex;
  std::condition_variable threadsDone;
  std::map<std::string, StreamHandler> handlers;
  std::map<PeerId, std::vector<std::shared_ptr<Connection>>> connections;
  size_t threads = 0;
  size_t pendingHandshakes = 0;
  bool closing = false;

  Impl(HostConfig c, PrivateKey key)
      : config(std::move(c)), identity(std::move(key)), id(PeerId::fromPublicKey(identity.publicKey())) {}

  // Runs `task` on a thread of its own that close() waits for; false (task not run) when closing.
  bool spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (closing) return false;
      ++threads;
    }
    std::thread([self = shared_from_this(), task = std::move(task)] {
      task();
      std::lock_guard lock(self->mutex);
      if (--self->threads == 0) self->threadsDone.notify_all();
    }).detach();
    return true;
  }

  void accept(asio::ip::tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) onAccepted(std::move(socket));
      accept(acceptor);
    });
  }

  void onAccepted(asio::ip::tcp::socket socket) {
    std::error_code ec;
    auto local = socket.local_endpoint(ec);
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      if (closing || pendingHandshakes >= MAX_PENDING_HANDSHAKES) return;  // the socket closes here
      ++pendingHandshakes;
    }
    int fd = socket.release(ec);
    if (ec) {
      std::lock_guard lock(mutex);
      --pendingHandshakes;
      return;
    }
    auto conn = std::make_shared<std::unique_ptr<TcpConn>>(
        std::make_unique<TcpConn>(fd, fromEndpoint(local), fromEndpoint(remote)));
    bool started = spawn([this, conn] {
      (void)upgrade(std::move(*conn), Direction::Inbound, std::nullopt);
      std::lock_guard lock(mutex);
      --pendingHandshakes;
    });
    if (!started) {
      std::lock_guard lock(mutex);
      --pendingHandshakes;
    }
  }

  // Security and muxer negotiation on a fresh TCP connection, then registration.
  Result<std::shared_ptr<Connection>> upgrade(std::unique_ptr<TcpConn> tcp, Direction direction,
                                              const std::optional<PeerId>& expected) {
    TcpConn* raw = tcp.get();
    raw->setDeadline(Clock::now() + config.handshakeTimeout);
    bool dialler = direction == Direction::Outbound;
    Multiaddr local = raw->localAddr(), remote = raw->remoteAddr();
    auto security = dialler ? multistreamSelect(*tcp, {std::string(NOISE_PROTOCOL)})
                            : multistreamHandle(*tcp, [](std::string_view p) { return p == NOISE_PROTOCOL; });
    if (!security) return std::unexpected(security.error());
    auto secure = noiseHandshake(std::move(tcp), identity, dialler, expected);
    if (!secure) return std::unexpected(secure.error());
    auto muxer = dialler ? multistreamSelect(*secure->stream, {std::string(YAMUX_PROTOCOL)})
                         : multistreamHandle(*secure->stream, [](std::string_view p) { return p == YAMUX_PROTOCOL; });
    if (!muxer) return std::unexpected(muxer.error());
    raw->setDeadline(Clock::time_point::max());

    auto conn = std::make_shared<Connection>(secure->remotePeer, secure->remoteKey, direction, local, remote);
    conn->session = YamuxSession::create(std::move(secure->stream), dialler);
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<Connection> weakConn = conn;
    conn->session->start(
        [weak, weakConn](std::shared_ptr<YamuxStream> s) {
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
    std::vector<std::shared_ptr<Connection>> victims;
    {
      std::lock_guard lock(mutex);
      if (closing) {
        victims.push_back(conn);
      } else {
        connections[conn->peer].push_back(conn);
        victims = trimLocked();
      }
    }
    for (auto& v : victims) closeLater(v);
    if (closing) return fail("The host is closing.");
    return conn;
  }

  // Connection manager: beyond the high mark, idle connections go, oldest first, to the low mark.
  std::vector<std::shared_ptr<Connection>> trimLocked() {
    size_t total = 0;
    for (auto& [peer, list] : connections) total += list.size();
    if (total <= config.connectionsHighWater) return {};
    std::vector<std::shared_ptr<Connection>> idle;
    for (auto& [peer, list] : connections) {
      for (auto& c : list) {
        if (c->session->streamCount() == 0) idle.push_back(c);
      }
    }
    std::sort(idle.begin(), idle.end(), [](auto& a, auto& b) { return a->opened < b->opened; });
    std::vector<std::shared_ptr<Connection>> victims;
    for (auto& c : idle) {
      if (total <= config.connectionsLowWater) break;
      removeLocked(c);
      victims.push_back(c);
      --total;
    }
    return victims;
  }

  void removeLocked(const std::shared_ptr<Connection>& c) {
    auto it = connections.find(c->peer);
    if (it == connections.end()) return;
    std::erase(it->second, c);
    if (it->second.empty()) connections.erase(it);
  }

  // Joins the session's threads off the caller's thread (which may be one of them).
  void closeLater(std::shared_ptr<Connection> c) {
    asio::post(io, [c] { c->session->close(); });
  }

  void onConnectionClosed(const std::weak_ptr<Connection>& weakConn) {
    auto c = weakConn.lock();
    if (!c) return;
    {
      std::lock_guard lock(mutex);
      removeLocked(c);
    }
    closeLater(c);
  }

  void onInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s) {
    if (c->pendingInbound.fetch_add(1) >= MAX_PENDING_INBOUND_STREAMS) {
      c->pendingInbound.fetch_sub(1);
      s->reset();
      return;
    }
    auto holder = std::make_shared<std::shared_ptr<YamuxStream>>(s);
    bool started = spawn([this, c, holder] {
      auto stream = std::move(*holder);
      stream->setReadDeadline(Clock::now() + config.streamNegotiationTimeout);
      auto proto = multistreamHandle(*stream, [this](std::string_view p) {
        std::lock_guard lock(mutex);
        return handlers.count(std::string(p)) > 0;
      });
      c->pendingInbound.fetch_sub(1);
      if (!proto) {
        stream->reset();
        return;
      }
      stream->setReadDeadline(Clock::time_point::max());
      StreamHandler handler;
      {
        std::lock_guard lock(mutex);
        auto it = handlers.find(*proto);
        if (it != handlers.end()) handler = it->second;
      }
      if (!handler) {
        stream->reset();
        return;
      }
      handler(std::make_shared<Stream>(std::move(stream), Direction::Inbound, c->peer, *proto));
    });
    if (!started) {
      c->pendingInbound.fetch_sub(1);
      s->reset();
    }
  }

  std::shared_ptr<Connection> liveConnection(const PeerId& peer) const {
    std::lock_guard lock(mutex);
    auto it = connections.find(peer);
    if (it == connections.end()) return nullptr;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
      if (!(*c)->session->isClosed()) return *c;
    }
    return nullptr;
  }

  Result<int> tcpConnect(const asio::ip::tcp::endpoint& endpoint) {
    auto promise = std::make_shared<std::promise<Result<int>>>();
    auto future = promise->get_future();
    auto timeout = config.dialTimeout;
    asio::post(io, [this, endpoint, promise, timeout] {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io);
      auto timer = std::make_shared<asio::steady_timer>(io, timeout);
      auto timedOut = std::make_shared<bool>(false);
      timer->async_wait([socket, timedOut](std::error_code ec) {
        if (ec) return;
        *timedOut = true;
        std::error_code ignored;
        socket->close(ignored);
      });
      socket->async_connect(endpoint, [socket, timer, promise, timedOut](std::error_code ec) {
        timer->cancel();
        if (*timedOut) {
          promise->set_value(fail("Connecting timed out."));
        } else if (ec) {
          promise->set_value(fail("Connecting failed: " + ec.message() + "."));
        } else {
          std::error_code releaseError;
          int fd = socket->release(releaseError);
          if (releaseError) {
            promise->set_value(fail("Connecting failed: " + releaseError.message() + "."));
          } else {
            promise->set_value(fd);
          }
        }
      });
    });
    return future.get();
  }

  Status connect(const PeerInfo& peer) {
    if (peer.id == id) return fail("A host does not connect to itself.");
    if (liveConnection(peer.id)) return {};
    {
      std::lock_guard lock(mutex);
      if (closing) return fail("The host is closing.");
    }
    std::string lastError = "No address to dial.";
    for (const auto& addr : peer.addrs) {
      if (auto inAddr = addr.peerId(); inAddr && *inAddr != peer.id) {
        lastError = "The address " + addr.toString() + " belongs to another peer.";
        continue;
      }
      auto endpoint = tcpEndpoint(addr);
      if (!endpoint) {
        lastError = "Dialling " + addr.toString() + " is not supported; only TCP over IPv4 and IPv6 is.";
        continue;
      }
      auto fd = tcpConnect(*endpoint);
      if (!fd) {
        lastError = fd.error().text();
        continue;
      }
      std::error_code ec;
      asio::ip::tcp::endpoint localEp;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      Multiaddr local;
      if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        localEp.resize(len);
        std::memcpy(localEp.data(), &ss, len);
        local = fromEndpoint(localEp);
      }
      auto tcp = std::make_unique<TcpConn>(*fd, local, fromEndpoint(*endpoint));
      auto conn = upgrade(std::move(tcp), Direction::Outbound, peer.id);
      if (conn) return {};
      lastError = conn.error().text();
    }
    return fail(lastError);
  }

  Result<std::shared_ptr<Stream>> newStream(const PeerId& peer, const std::string& protocol) {
    auto c = liveConnection(peer);
    if (!c) return fail("There is no connection to " + peer.toString() + ".");
    auto s = c->session->openStream();
    if (!s) return std::unexpected(s.error());
    (*s)->setReadDeadline(Clock::now() + config.streamNegotiationTimeout);
    auto chosen = multistreamSelect(**s, {protocol});
    if (!chosen) {
      (*s)->reset();
      return std::unexpected(chosen.error());
    }
    (*s)->setReadDeadline(Clock::time_point::max());
    return std::make_shared<Stream>(*s, Direction::Outbound, peer, protocol);
  }

  std::vector<Multiaddr> listenAddrs() const {
    std::vector<Multiaddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) list = nullptr;
    for (const auto& ep : boundEndpoints) {
      if (!ep.address().is_unspecified()) {
        out.push_back(fromEndpoint(ep));
        continue;
      }
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (ep.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
          out.push_back(Multiaddr::fromIpTcp(std::span(reinterpret_cast<uint8_t*>(&sin->sin_addr), 4), ep.port()));
        } else if (ep.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
          if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
          out.push_back(Multiaddr::fromIpTcp(std::span(reinterpret_cast<uint8_t*>(&sin6->sin6_addr), 16), ep.port()));
        }
      }
    }
    if (list) ::freeifaddrs(list);
    return out;
  }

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
    for (const auto& a : listenAddrs()) {
      auto b = a.toBytes();
      msg.add_listenaddrs(b.data(), b.size());
    }
    for (const auto& p : protocolList()) msg.add_protocols(p);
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
    if (s->write(out)) (void)s->closeWrite();
  }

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
      if (all.size() > MAX_IDENTIFY_BYTES) {
        (*s)->reset();
        return fail("The peer's identify record is too large.");
      }
    }
    (void)(*s)->closeWrite();
    pb::Identify merged;
    for (size_t pos = 0; pos < all.size();) {
      auto len = readVarint(std::span(all).subspan(pos));
      if (!len || len->value > all.size() - pos - len->size) return fail("The peer's identify record is malformed.");
      pb::Identify part;
      if (!part.ParseFromArray(all.data() + pos + len->size, static_cast<int>(len->value))) {
        return fail("The peer's identify record is malformed.");
      }
      merged.MergeFrom(part);
      pos += len->size + len->value;
    }
    if (!merged.has_publickey()) return fail("The peer's identify record has no public key.");
    auto key = PublicKey::fromProtobuf(bytesOf(merged.publickey()));
    if (!key || !peer.matches(*key)) return fail("The peer's identify record names another key.");
    IdentifyInfo info{merged.protocolversion(), merged.agentversion(), {}, {}, std::nullopt};
    for (const auto& p : merged.protocols()) info.protocols.push_back(p);
    for (const auto& a : merged.listenaddrs()) {
      if (auto m = Multiaddr::fromBytes(bytesOf(a))) info.listenAddrs.push_back(*m);
    }
    if (merged.has_observedaddr()) {
      if (auto m = Multiaddr::fromBytes(bytesOf(merged.observedaddr()))) info.observedAddr = *m;
    }
    return info;
  }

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
    randomBytes(out);
    auto start = Clock::now();
    if (auto ok = (*s)->write(out); !ok) return std::unexpected(ok.error());
    if (auto ok = readExact(**s, in); !ok) return std::unexpected(ok.error());
    auto rtt = Clock::now() - start;
    (void)(*s)->close();
    if (std::memcmp(in, out, PING_SIZE) != 0) return fail("The peer answered the ping with other bytes.");
    return rtt;
  }

  Status close() {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex);
      if (closing) return {};
      closing = true;
      for (auto& [peer, list] : connections) all.insert(all.end(), list.begin(), list.end());
      connections.clear();
    }
    asio::post(io, [this] {
      for (auto& a : acceptors) {
        std::error_code ignored;
        a->close(ignored);
      }
    });
    for (auto& c : all) c->session->close();
    {
      std::unique_lock lock(mutex);
      threadsDone.wait(lock, [&] { return threads == 0; });
    }
    work.reset();
    if (ioThread.joinable()) ioThread.join();
    acceptors.clear();
    return {};
  }
};

Result<std::unique_ptr<Host>> Host::create(HostConfig config) {
  PrivateKey key = PrivateKey::generateEd25519();
  if (config.identity) {
    key = *config.identity;
  } else {
    auto rsa = PrivateKey::generateRsa(2048);
    if (!rsa) return std::unexpected(rsa.error());
    key = *rsa;
  }
  auto impl = std::make_shared<Impl>(config, key);
  for (const auto& text : config.listenAddrs) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return std::unexpected(addr.error());
    auto endpoint = tcpEndpoint(*addr);
    if (!endpoint) return fail("Listening on " + text + " is not supported; only TCP over IPv4 and IPv6 is.");
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl->io);
    std::error_code ec;
    acceptor->open(endpoint->protocol(), ec);
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    // Separate IPv4 and IPv6 listeners may then share a port number.
    if (!ec && endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("Could not listen on " + text + ": " + ec.message() + ".");
    impl->boundEndpoints.push_back(acceptor->local_endpoint(ec));
    impl->acceptors.push_back(std::move(acceptor));
  }
  Impl* raw = impl.get();
  impl->handlers[std::string(IDENTIFY_PROTOCOL)] = [raw](std::shared_ptr<Stream> s) { raw->handleIdentify(s); };
  impl->handlers[std::string(PING_PROTOCOL)] = [](std::shared_ptr<Stream> s) { Impl::handlePing(s); };
  for (auto& a : impl->acceptors) impl->accept(*a);
  impl->ioThread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Host>(new Host(impl));
}

Host::~Host() { (void)close(); }
const PeerId& Host::peerId() const { return impl_->id; }
const PublicKey& Host::publicKey() const { return impl_->identity.publicKey(); }
std::vector<Multiaddr> Host::listenAddrs() const { return impl_->listenAddrs(); }

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[protocol] = std::move(handler);
}

void Host::removeStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.erase(protocol);
}

Status Host::connect(const PeerInfo& peer) { return impl_->connect(peer); }
Result<std::shared_ptr<Stream>> Host::newStream(const PeerId& peer, const std::string& protocol) {
  return impl_->newStream(peer, protocol);
}
Result<IdentifyInfo> Host::identify(const PeerId& peer) { return impl_->identify(peer); }
Result<std::chrono::nanoseconds> Host::ping(const PeerId& peer) { return impl_->ping(peer); }
bool Host::isConnected(const PeerId& peer) const { return impl_->liveConnection(peer) != nullptr; }

size_t Host::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (auto& [p, list] : impl_->connections) n += list.size();
  return n;
}

Status Host::close() { return impl_->close(); }

}  // namespace varbo::p2p
