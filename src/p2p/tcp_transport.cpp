#include "p2p/tcp_transport.h"

#include <asio.hpp>
#include <cstring>
#include <future>

#include "p2p/tcp_conn.h"
#include "p2p/tcp_endpoint.h"

namespace varbo::p2p {

namespace {

struct DnsTarget {
  uint32_t code;
  std::string name;
  uint16_t port;
};

// /dns|dns4|dns6/<name>/tcp/<port>[/p2p/id]
std::optional<DnsTarget> dnsTarget(const Multiaddr& addr) {
  Multiaddr bare = addr.withoutPeerId();
  const auto& c = bare.components();
  if (c.size() != 2 || c[1].code != proto::TCP) return std::nullopt;
  if (c[0].code != proto::DNS && c[0].code != proto::DNS4 && c[0].code != proto::DNS6) return std::nullopt;
  return DnsTarget{c[0].code, std::string(c[0].value.begin(), c[0].value.end()),
                   static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1])};
}

}  // namespace

bool TcpTransport::canDial(const Multiaddr& addr) const {
  return tcpEndpoint(addr).has_value() || dnsTarget(addr).has_value();
}

Result<std::unique_ptr<RawConnection>> TcpTransport::dial(const Multiaddr& addr,
                                                          std::chrono::steady_clock::time_point deadline) {
  auto dns = dnsTarget(addr);
  if (!dns) return dialEndpoint(addr, deadline);
  // Resolved on the caller's thread, by the system's resolver and within its own time limits.
  asio::ip::tcp::resolver resolver(io_);
  std::error_code ec;
  auto results = resolver.resolve(dns->name, std::to_string(dns->port), ec);
  if (ec) return fail("Could not resolve " + dns->name + ": " + ec.message() + ".");
  std::string lastError = "No address for " + dns->name + ".";
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    if ((dns->code == proto::DNS4 && !ep.address().is_v4()) || (dns->code == proto::DNS6 && !ep.address().is_v6())) {
      continue;
    }
    auto conn = dialEndpoint(multiaddrOf(ep), deadline);
    if (conn) return conn;
    lastError = conn.error().text();
  }
  return fail(lastError);
}

Result<std::unique_ptr<RawConnection>> TcpTransport::dialEndpoint(const Multiaddr& addr,
                                                                  std::chrono::steady_clock::time_point deadline) {
  auto endpoint = tcpEndpoint(addr);
  if (!endpoint) return fail("Dialling " + addr.toString() + " over TCP is not possible.");
  auto promise = std::make_shared<std::promise<Result<int>>>();
  auto future = promise->get_future();
  asio::io_context& io = io_;
  asio::post(io, [&io, endpoint = *endpoint, promise, deadline] {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    auto timer = std::make_shared<asio::steady_timer>(io, deadline);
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
  auto fd = future.get();
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Multiaddr local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    asio::ip::tcp::endpoint localEp;
    localEp.resize(len);
    std::memcpy(localEp.data(), &ss, len);
    local = multiaddrOf(localEp);
  }
  return std::make_unique<TcpConn>(*fd, local, multiaddrOf(*endpoint));
}

}  // namespace varbo::p2p
