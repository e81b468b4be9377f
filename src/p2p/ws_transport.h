#pragma once
// Dialling WebSocket: /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>/ws, and over TLS .../wss,
// .../tls/ws or .../tls/sni/<name>/ws. The TCP part is TcpTransport's; the upgrade and, for TLS,
// the server's certificate (checked against the system's authorities or a given file, and the
// host or SNI name) are this transport's.

#include <map>
#include <mutex>
#include <optional>

#include "p2p/tcp_transport.h"

namespace varbo::p2p {

// What a WebSocket multiaddr asks for, split into its parts.
struct WsTarget {
  Multiaddr tcp;        // /ip4|ip6|dns*/<host>/tcp/<port>
  std::string host;     // the address or name, as the Host header and certificate check use it
  uint16_t port = 0;
  bool tls = false;
  std::string sni;      // the name the certificate must carry, when it differs from `host`
  Multiaddr suffix;     // what follows the TCP part: /ws, /wss, /tls/ws, /tls/sni/<name>/ws
};

// Fails unless `addr` (a trailing /p2p/ aside) is one of the WebSocket forms above.
[[nodiscard]] std::optional<WsTarget> wsTarget(const Multiaddr& addr);

class WsTransport : public Transport {
 public:
  // `caFile`: certificate authorities for TLS servers; empty for the system's.
  WsTransport(asio::io_context& io, std::string caFile);
  bool canDial(const Multiaddr& addr) const override;
  Result<std::unique_ptr<RawConnection>> dial(const Multiaddr& addr,
                                              std::chrono::steady_clock::time_point deadline) override;
  void close() override;

 private:
  TcpTransport tcp_;
  std::string caFile_;
  std::mutex mutex_;
  bool closed_ = false;                                // guarded by mutex_
  std::map<uint64_t, std::function<void()>> upgrading_;  // guarded by mutex_
  uint64_t next_ = 0;                                  // guarded by mutex_
};

}  // namespace varbo::p2p
