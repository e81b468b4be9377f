#include "p2p/tcp_transport.h"

#include <asio.hpp>
#include <cstring>
#include <future>

#include "p2p/tcp_conn.h"
#include "p2p/tcp_endpoint.h"

namespace varbo::p2p {

bool TcpTransport::canDial(const Multiaddr& addr) const { return tcpEndpoint(addr).has_value(); }

Result<std::unique_ptr<RawConnection>> TcpTransport::dial(const Multiaddr& addr,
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
