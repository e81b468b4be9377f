/*
 * Opens outgoing TCP connections by posting an asynchronous Asio connect to the thread that runs
 * the io_context and blocking the caller until there is a result, a timeout or a close(). A DNS
 * name is resolved first and its addresses are tried in turn, each on the same path as a literal
 * address. The connect's handler hands a bare descriptor back through DialOutcome, and the caller
 * wraps it in a TcpConn, so Asio has no part in the connection afterwards. Pending, shared with
 * the handlers, lets close() end dials under way.
 */
#include "p2p/tcp_transport.h"

#include <unistd.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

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
  // The port is two bytes, high byte first: 0x01 0xBB gives (1 << 8) | 187 = 443.
  return DnsTarget{c[0].code, std::string(c[0].value.begin(), c[0].value.end()),
                   static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1])};
}

}  // namespace

struct TcpTransport::Pending {
  std::atomic<bool> closed{false};
  // Touched only on the io_context's thread.
  std::set<std::shared_ptr<asio::ip::tcp::socket>> sockets;
};

namespace {

// One connect's result, handed from the io_context's thread to the dialling one. A dialler that
// gave up (the host closing) leaves a late socket to be closed here rather than leaked.
struct DialOutcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<int>> value;
  bool abandoned = false;

  void set(Result<int> result) {
    std::lock_guard lock(mutex);
    // Checked under the mutex that also guards giving up, so a descriptor has exactly one owner:
    // the waiting dialler or this function.
    if (abandoned) {
      if (result) ::close(*result);
      return;
    }
    value = std::move(result);
    done.notify_all();
  }
};

}  // namespace

TcpTransport::TcpTransport(asio::io_context& io) : io_(io), pending_(std::make_shared<Pending>()) {}

TcpTransport::~TcpTransport() = default;

void TcpTransport::close() {
  // The flag goes up before the cleanup is posted: a connect that started earlier is in the set
  // when the cleanup runs, and one that starts later sees the flag and stops.
  pending_->closed = true;
  asio::post(io_, [pending = pending_] {
    for (const auto& socket : pending->sockets) {
      std::error_code ignored;
      socket->close(ignored);
    }
    pending->sockets.clear();
  });
}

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
  // Stays the answer when the name resolved but no address was of the wanted family; otherwise the
  // last failed try replaces it.
  std::string lastError = "No address for " + dns->name + ".";
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    if ((dns->code == proto::DNS4 && !ep.address().is_v4()) || (dns->code == proto::DNS6 && !ep.address().is_v6())) {
      continue;
    }
    // The deadline is a point in time shared by all tries, so a slow address leaves less time for
    // those after it.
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
  if (pending_->closed) return fail("The host is closing.");
  auto outcome = std::make_shared<DialOutcome>();
  asio::io_context& io = io_;
  asio::post(io, [&io, endpoint = *endpoint, outcome, deadline, pending = pending_] {
    // Tested again here, because the host may close between the caller's check and this handler's
    // turn.
    if (pending->closed) {
      outcome->set(fail("The host is closing."));
      return;
    }
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    pending->sockets.insert(socket);
    auto timer = std::make_shared<asio::steady_timer>(io, deadline);
    auto timedOut = std::make_shared<bool>(false);
    timer->async_wait([socket, timedOut](std::error_code ec) {
      if (ec) return;
      *timedOut = true;
      std::error_code ignored;
      socket->close(ignored);
    });
    socket->async_connect(endpoint, [socket, timer, outcome, timedOut, pending](std::error_code ec) {
      timer->cancel();
      pending->sockets.erase(socket);
      // Looked at before ec: the timer closes the socket, which would otherwise show up as a plain
      // aborted connect, or as a success whose socket is already closed.
      if (*timedOut) {
        outcome->set(fail("Connecting timed out."));
      } else if (ec) {
        outcome->set(fail("Connecting failed: " + ec.message() + "."));
      } else {
        std::error_code releaseError;
        // Detaches the descriptor from the Asio socket, whose destructor would otherwise close it.
        int fd = socket->release(releaseError);
        if (releaseError) {
          outcome->set(fail("Connecting failed: " + releaseError.message() + "."));
        } else {
          outcome->set(fd);
        }
      }
    });
  });
  // Once the host closes, its io_context may never run the connect's handlers: stop waiting then.
  Result<int> fd = fail("The host is closing.");
  {
    std::unique_lock lock(outcome->mutex);
    while (!outcome->value) {
      if (pending_->closed) {
        outcome->abandoned = true;
        return fail("The host is closing.");
      }
      // close() does not signal this condition, so the flag is polled every 50 ms.
      outcome->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    fd = std::move(*outcome->value);
  }
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Multiaddr local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    asio::ip::tcp::endpoint localEp;
    // The size must match what getsockname returned, as the endpoint holds either an IPv4 or an
    // IPv6 address. If the call failed, the local address stays empty and the dial still succeeds.
    localEp.resize(len);
    std::memcpy(localEp.data(), &ss, len);
    local = multiaddrOf(localEp);
  }
  return std::make_unique<TcpConn>(*fd, local, multiaddrOf(*endpoint));
}

}  // namespace varbo::p2p
