#pragma once
// Dialling TCP over IPv4 and IPv6 (/ip4|ip6/<address>/tcp/<port>, or a /dns|dns4|dns6/<name> in
// place of the address, resolved by the system), through the host's io_context.

#include <memory>
#include <optional>

#include "p2p/transport.h"

namespace asio {
class io_context;
}

namespace varbo::p2p {

class TcpTransport : public Transport {
 public:
  // `io` must be run by some thread for as long as dials may happen.
  explicit TcpTransport(asio::io_context& io);
  ~TcpTransport() override;
  bool canDial(const Multiaddr& addr) const override;
  Result<std::unique_ptr<RawConnection>> dial(const Multiaddr& addr,
                                              std::chrono::steady_clock::time_point deadline) override;
  void close() override;

 private:
  Result<std::unique_ptr<RawConnection>> dialEndpoint(const Multiaddr& addr,
                                                      std::chrono::steady_clock::time_point deadline);
  asio::io_context& io_;
  // Connects in progress, shared with their handlers.
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

}  // namespace varbo::p2p
