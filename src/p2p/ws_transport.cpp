/*
 * Turns a WebSocket multiaddr into an upgraded connection. wsTarget splits the address into a TCP
 * part to dial and a suffix, and dial runs TCP, then TLS if asked for, then the HTTP upgrade, each
 * layer on top of the last. While TLS and the upgrade run, the connection's cutter sits in
 * upgrading_ under mutex_, so close on another thread can end them early. A failure at any step
 * returns an error and no connection.
 */
#include "p2p/ws_transport.h"

#include "p2p/tls.h"
#include "p2p/ws_conn.h"

namespace varbo::p2p {

namespace {

// A stream that borrows another, so a TLS channel can run over a connection the WebSocket keeps.
class BorrowedStream : public ByteStream {
 public:
  explicit BorrowedStream(ByteStream& inner) : inner_(inner) {}
  Result<size_t> read(std::span<uint8_t> buffer) override { return inner_.read(buffer); }
  Status write(std::span<const uint8_t> data) override { return inner_.write(data); }
  Status closeWrite() override { return inner_.closeWrite(); }
  void reset() override { inner_.reset(); }

 private:
  // Not owned: the inner stream must outlive this object, whose destruction leaves it untouched.
  ByteStream& inner_;
};

std::string text(const MultiaddrComponent& c) { return std::string(c.value.begin(), c.value.end()); }

}  // namespace

std::optional<WsTarget> wsTarget(const Multiaddr& addr) {
  Multiaddr bare = addr.withoutPeerId();
  const auto& c = bare.components();
  if (c.size() < 3 || c[1].code != proto::TCP) return std::nullopt;
  if (c[0].code != proto::IP4 && c[0].code != proto::IP6 && c[0].code != proto::DNS && c[0].code != proto::DNS4 &&
      c[0].code != proto::DNS6) {
    return std::nullopt;
  }
  WsTarget target;
  // A view into the components of `bare`, which must stay alive and unchanged while `rest` is
  // used.
  std::span rest(c.begin() + 2, c.end());
  // Plain /ws needs nothing set, as tls starts out false.
  if (rest.size() == 1 && rest[0].code == proto::WS) {
  } else if (rest.size() == 1 && rest[0].code == proto::WSS) {
    target.tls = true;
  } else if (rest.size() == 2 && rest[0].code == proto::TLS && rest[1].code == proto::WS) {
    target.tls = true;
  } else if (rest.size() == 3 && rest[0].code == proto::TLS && rest[1].code == proto::SNI && rest[2].code == proto::WS) {
    target.tls = true;
    target.sni = text(rest[1]);
  } else {
    return std::nullopt;
  }
  // No value holds a "/", so the text splits into "", protocol, value, "tcp", port, ...
  std::string full = bare.toString();
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos != std::string::npos;) {
    size_t next = full.find('/', pos + 1);
    parts.push_back(std::string_view(full).substr(pos, next == std::string::npos ? next : next - pos));
    pos = next;
  }
  auto tcp = Multiaddr::parse(std::string(parts[0]) + std::string(parts[1]) + std::string(parts[2]) +
                              std::string(parts[3]));
  if (!tcp) return std::nullopt;
  target.tcp = *tcp;
  std::string suffix;
  for (size_t i = 4; i < parts.size(); ++i) suffix += parts[i];
  auto tail = Multiaddr::parse(suffix);
  if (!tail) return std::nullopt;
  target.suffix = *tail;
  // Drops the part's leading slash.
  target.host = std::string(parts[1].substr(1));
  // The port is stored high byte first: 0x1F, 0x90 gives 8080.
  target.port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  return target;
}

WsTransport::WsTransport(asio::io_context& io, std::string caFile) : tcp_(io), caFile_(std::move(caFile)) {}

bool WsTransport::canDial(const Multiaddr& addr) const { return wsTarget(addr).has_value(); }

void WsTransport::close() {
  tcp_.close();
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Runs with mutex_ held, so no dial can erase its entry during the loop; each dial removes its
  // own afterwards.
  for (auto& [key, cut] : upgrading_) cut();
}

Result<std::unique_ptr<RawConnection>> WsTransport::dial(const Multiaddr& addr,
                                                         std::chrono::steady_clock::time_point deadline) {
  auto target = wsTarget(addr);
  if (!target) return fail("Dialling " + addr.toString() + " over WebSocket is not possible.");
  auto raw = tcp_.dial(target->tcp, deadline);
  if (!raw) return std::unexpected(raw.error());
  (*raw)->setDeadline(deadline);
  // A server that accepts TCP and never answers is cut by the deadline, or at once when we close.
  uint64_t key;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that registers the cutter: either close finds the entry, or this
    // dial sees closed_.
    if (closed_) return fail("The host is closing.");
    key = next_++;
    upgrading_[key] = (*raw)->cutter();
  }
  // Erases the entry on every way out from here. It locks mutex_ itself, so no return below may
  // hold that lock.
  struct Unregister {
    WsTransport* self;
    uint64_t key;
    ~Unregister() {
      std::lock_guard lock(self->mutex_);
      self->upgrading_.erase(key);
    }
  } unregister{this, key};
  std::unique_ptr<ByteStream> io;
  if (target->tls) {
    // Refers to the connection object, not to the pointer, so it stays valid when `raw` is moved
    // into WsConn below. Without TLS `io` stays null and the WebSocket runs on `raw` itself.
    auto channel = tlsClientChannel(std::make_unique<BorrowedStream>(**raw),
                                    target->sni.empty() ? target->host : target->sni, caFile_);
    if (!channel) return std::unexpected(channel.error());
    io = std::move(*channel);
  }
  // The Host header names the port too unless it is the scheme's default.
  std::string host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  // For example, host ::1 on port 8443 gives "[::1]:8443", while port 443 with TLS adds nothing.
  if (target->port != (target->tls ? 443 : 80)) host += ":" + std::to_string(target->port);
  // Must be built before the next statement moves `raw` away.
  Multiaddr remote = (*raw)->remoteAddr().encapsulate(target->suffix);
  auto conn = WsConn::connect(std::move(*raw), std::move(io), host, std::move(remote));
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<RawConnection>(std::move(*conn));
}

}  // namespace varbo::p2p
