#pragma once
// QUIC ("/quic-v1"): a secure, multiplexed connection over UDP, with no separate security or muxer
// negotiation. TLS 1.3 runs inside QUIC with ALPN "libp2p" and the same certificate as the TLS
// channel (tls.h): each side presents one and checks the other's, and a dialler insists on the peer
// it asked for. QUIC's own bidirectional streams are the host's streams.
//
// One endpoint per UDP socket serves both the connections it accepts and those it dials, as other
// hosts do, so a peer sees our dials come from the port we listen on. Each endpoint runs one thread
// that reads datagrams, runs timers (retransmission, idle timeout, keep-alive) and writes packets;
// stream calls block their caller on a condition variable and only hand data to that thread.
// Internal to the library (it pulls in Asio).

#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "p2p/keys.h"
#include "p2p/muxer.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/resource_manager.h"
#include "util/result.h"

struct ngtcp2_callbacks;

namespace varbo::p2p {

// Streams either side may have open at once on one connection (QUIC's max streams parameter,
// raised again as streams close), as with yamux.
inline constexpr uint64_t QUIC_MAX_STREAMS = YAMUX_MAX_STREAMS;
// Receive windows: a stream starts with this much credit and a connection with four times it;
// flow-control tuning may grow them to the maxima, which bound what one connection can make us buffer.
inline constexpr uint64_t QUIC_STREAM_WINDOW = 1024 * 1024;
inline constexpr uint64_t QUIC_MAX_STREAM_WINDOW = 4 * 1024 * 1024;
inline constexpr uint64_t QUIC_CONNECTION_WINDOW = 4 * QUIC_STREAM_WINDOW;
inline constexpr uint64_t QUIC_MAX_CONNECTION_WINDOW = 16 * 1024 * 1024;
// Bytes a stream holds for sending (written and not yet acknowledged) before its writer blocks.
inline constexpr size_t QUIC_SEND_BUFFER = 1024 * 1024;
// A connection that hears nothing for this long is gone; we send a keep-alive well within it.
inline constexpr std::chrono::seconds QUIC_IDLE_TIMEOUT{30};
inline constexpr std::chrono::seconds QUIC_KEEP_ALIVE{10};

// The UDP endpoint of an address of the form /ip4|ip6/.../udp/port/quic-v1[/p2p/id].
std::optional<asio::ip::udp::endpoint> quicEndpoint(const Multiaddr& addr);
Multiaddr quicMultiaddrOf(const asio::ip::udp::endpoint& ep);

struct QuicOptions {
  PrivateKey identity = PrivateKey::generateEd25519();
  // The whole handshake of one connection, either direction.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Grants memory for data received and not yet read, and (when accepting) a handshake slot per
  // remote address; no limits when empty.
  std::shared_ptr<ResourceManager> resources;
  // An inbound handshake whose peer has not answered our first flight in this time is dropped: the
  // peer never got it (its address was forged) or holds its slot on purpose.
  std::chrono::milliseconds openingTimeout{3000};
  // Inbound handshakes must first prove their address with a Retry round trip once this many are in
  // progress (the resource manager's count, or this endpoint's without one); 0: always.
  size_t retryFrom = RM_HANDSHAKES / 4;
};

// The callbacks of ngtcp2's GnuTLS helper and our random source, which every connection needs,
// either side.
void setQuicCryptoCallbacks(ngtcp2_callbacks& cb);

struct QuicCore;
struct QuicConnState;

// One QUIC connection, authenticated. Dropping the last reference closes it.
class QuicSession : public MuxedSession {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  using ClosedHandler = std::function<void(const std::string& reason)>;

  QuicSession(std::shared_ptr<QuicCore> core, std::shared_ptr<QuicConnState> conn);
  ~QuicSession() override;
  // Hands inbound streams (those that arrived before included) to `onInbound` and the end of the
  // connection to `onClosed`, both on the endpoint's thread (or this one, for streams already
  // waiting); they must return quickly. Fails when the connection has ended already.
  [[nodiscard]] Status start(InboundHandler onInbound, ClosedHandler onClosed);

  [[nodiscard]] Result<std::shared_ptr<MuxedStream>> newStream() override;
  void goAway() override;
  void close() override;
  bool isClosed() const override;
  size_t streamCount() const override;

  const PeerId& remotePeer() const;
  const PublicKey& remoteKey() const;
  const Multiaddr& localAddr() const;
  const Multiaddr& remoteAddr() const;

 private:
  std::shared_ptr<QuicCore> core_;
  std::shared_ptr<QuicConnState> conn_;
};

class QuicEndpoint {
 public:
  // Called on the endpoint's thread with each inbound connection whose handshake completed.
  using AcceptHandler = std::function<void(std::shared_ptr<QuicSession>)>;

  // Binds `bind` (port 0: any) and starts the endpoint's thread. Without `onAccept` the endpoint
  // only dials: inbound handshakes are ignored.
  [[nodiscard]] static Result<std::unique_ptr<QuicEndpoint>> create(const asio::ip::udp::endpoint& bind,
                                                                    QuicOptions options, AcceptHandler onAccept);
  ~QuicEndpoint();  // close()
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // The bound address with its real port.
  asio::ip::udp::endpoint localEndpoint() const;
  // Connects and completes the handshake by `deadline` (and the handshake limit); the peer must
  // prove it is `expected`. Any thread.
  [[nodiscard]] Result<std::shared_ptr<QuicSession>> dial(const asio::ip::udp::endpoint& remote, const PeerId& expected,
                                                          std::chrono::steady_clock::time_point deadline);
  // Closes every connection (the peers are told), stops the thread and the socket. Idempotent.
  void close();

  // Handles `datagram` as if it had arrived from `from`, answers included; for fuzzing.
  void receiveDatagram(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from);

 private:
  explicit QuicEndpoint(std::shared_ptr<QuicCore> core) : core_(std::move(core)) {}
  std::shared_ptr<QuicCore> core_;
};

}  // namespace varbo::p2p
