#pragma once
// A libp2p host: listens on TCP and QUIC, dials peers, secures TCP connections with Noise or TLS 1.3
// and multiplexes them with yamux (QUIC brings its own TLS and streams), negotiates a protocol per
// stream and answers identify and ping. It runs an Asio io_context on a thread of its own for
// listening and dialling; each TCP connection has a reader and a writer thread, each QUIC socket one
// thread for all its connections, and each inbound stream is negotiated and handed to its handler on a thread of its own.
// What peers can make it hold is bounded by its resource manager (resource_manager.h); a thread the
// system refuses is work refused (the connection or stream is dropped), never a crash.
// All methods may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/byte_stream.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/resource_manager.h"
#include "util/result.h"

namespace varbo::p2p {

class MuxedStream;

inline constexpr std::string_view IDENTIFY_PROTOCOL = "/ipfs/id/1.0.0";
inline constexpr std::string_view PING_PROTOCOL = "/ipfs/ping/1.0.0";
// Each write to an upgraded connection must complete in this time, or the connection fails: a peer
// that stops reading cannot block our writer (and so its streams and our close) for good. A yamux
// write is at most YAMUX_WRITE_BATCH (256 KiB), so this demands about 13 KiB/s of the slowest link.
inline constexpr std::chrono::seconds SOCKET_WRITE_TIMEOUT{20};

// A stream on which a protocol has been negotiated. Dropping the last reference to a stream still
// open for writing resets it.
class Stream : public ByteStream {
 public:
  // `grants`: the resource manager's shares this stream holds until it is dropped.
  Stream(std::shared_ptr<MuxedStream> inner, Direction direction, PeerId remotePeer, std::string protocol,
         std::vector<ResourceManager::Grant> grants = {});
  Direction direction() const { return direction_; }
  const PeerId& remotePeer() const { return remotePeer_; }
  const std::string& protocol() const { return protocol_; }

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  Status closeWrite() override;
  void reset() override;
  // Ends our direction (the peer reads what we wrote, then the end of the stream) and stops
  // reading: whatever the peer still sends is discarded. What we wrote still goes out; a stream
  // dropped after this is reset should it not finish by its write deadline (see MuxedStream).
  Status close();
  // Reads fail with a timeout after `deadline`.
  void setReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Writes waiting past `deadline` fail with a timeout; see MuxedStream::setWriteDeadline.
  void setWriteDeadline(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<MuxedStream> inner_;
  Direction direction_;
  PeerId remotePeer_;
  std::string protocol_;
  std::vector<ResourceManager::Grant> grants_;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct HostConfig {
  // TCP, QUIC and WebSocket on every interface, ports chosen by the system. Addresses that cannot be
  // bound are skipped (a machine without IPv6 still runs); none bound at all is an error.
  std::vector<std::string> listenAddrs{"/ip4/0.0.0.0/tcp/0",         "/ip6/::/tcp/0",
                                       "/ip4/0.0.0.0/udp/0/quic-v1", "/ip6/::/udp/0/quic-v1",
                                       "/ip4/0.0.0.0/tcp/0/ws",      "/ip6/::/tcp/0/ws"};
  // Our identity; a fresh RSA-2048 key when empty.
  std::optional<PrivateKey> identity;
  // A TCP connect that takes longer is abandoned.
  std::chrono::milliseconds dialTimeout{10000};
  // One connect() without a deadline of its own: all of the peer's addresses together.
  std::chrono::milliseconds connectTimeout{30000};
  // Security and muxer negotiation plus the Noise handshake of one connection, either direction, so
  // a peer that accepts TCP and never speaks cannot hold a dial or a thread longer.
  std::chrono::milliseconds handshakeTimeout{10000};
  // The opening of an inbound handshake, within that: a QUIC peer must answer our first flight, and a
  // WebSocket peer finish its upgrade request, in this time. A computer that means to connect does so
  // in a round trip; a forged or dawdling one gives its slot back early.
  std::chrono::milliseconds openingTimeout{3000};
  // Inbound QUIC handshakes must prove their address (a Retry round trip) once this many handshakes
  // are in progress, over every transport; 0: always.
  size_t quicRetryFrom = RM_HANDSHAKES / 4;
  // Protocol negotiation on one stream.
  std::chrono::milliseconds streamNegotiationTimeout{10000};
  // Connection manager: beyond the high mark, connections are closed down to the low mark, those
  // without streams first, oldest first within each kind; never a protected peer's (Host::protect)
  // nor the connection just made.
  size_t connectionsLowWater = 160;
  size_t connectionsHighWater = 192;
  // See SOCKET_WRITE_TIMEOUT.
  std::chrono::milliseconds writeTimeout = SOCKET_WRITE_TIMEOUT;
  ResourceLimits limits;
  // Whether a remote address (an IP address as text) is on one of our own subnets, for the handshake
  // slots kept for them (ResourceLimits::localHandshakes); the networks of our interfaces when empty.
  std::function<bool(const std::string& address)> isLocalAddress;
  // Where the host reports refusals (resource limits, threads the system would not start), at most
  // once per peer or address and minute, the address each dial reached a peer at, and how its relay
  // reservations and relayed connections fare; nowhere when empty.
  std::function<void(const std::string& line)> log;
  std::string agentVersion = "varbo/2.0";
  // Certificate authorities that TLS WebSocket servers ("/wss") must chain to; the system's when empty.
  std::string caFile;
  // Secure channels in order of preference: proposed in this order when dialling, all accepted.
  std::vector<std::string> securityProtocols{"/noise", "/tls/1.0.0"};
  // Relays to keep a reservation on ("<addr>/p2p/<relay id>"), so that peers which cannot reach us
  // directly can through them; our address through each is in listenAddrs() while it holds.
  std::vector<std::string> relays;
  // The first pause after a reservation failed; it doubles with each failure in a row, up to a minute.
  std::chrono::milliseconds relayRetry{1000};
};

struct HostStats {
  ResourceUsage resources;
  // Accepts that failed for want of descriptors or memory (each followed by a pause).
  size_t acceptFailures = 0;
};

struct IdentifyInfo {
  std::string protocolVersion;
  std::string agentVersion;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
};

class Host {
 public:
  // Called once per inbound stream on which the handler's protocol was negotiated, on a thread of
  // its own that ends when the handler returns. The handler may block; the host's close() resets
  // its stream and then waits for it to return.
  using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

  // Makes the identity (unless given), starts listening and returns the running host; fails when
  // an address cannot be parsed or none of them can be bound (one family alone is enough).
  [[nodiscard]] static Result<std::unique_ptr<Host>> create(HostConfig config = {});
  ~Host();  // close()
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& peerId() const;
  const PublicKey& publicKey() const;
  // The addresses we listen on with their real ports, a wildcard address expanded to each interface
  // address (loopback included; IPv6 link-local addresses left out, as they need a zone), then our
  // addresses through the relays that hold a reservation for us.
  std::vector<Multiaddr> listenAddrs() const;

  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);

  // Returns at once when a connection to the peer exists; otherwise dials its addresses in turn until
  // one connects and upgrades: direct TCP first (ip4, ip6, dns, dns4 or dns6 with tcp), then QUIC,
  // then WebSocket, then through relays ("/p2p/<relay>/p2p-circuit"), each kind in the order given;
  // addresses no transport understands are reported as unsupported. Within connectTimeout.
  // A dialled peer must prove the ID we asked for.
  [[nodiscard]] Status connect(const PeerInfo& peer);
  // The same, giving up at `deadline` at the latest (the host's own dial and handshake limits still hold).
  [[nodiscard]] Status connect(const PeerInfo& peer, std::chrono::steady_clock::time_point deadline);
  // Opens a stream on an existing connection and negotiates `protocol` on it.
  [[nodiscard]] Result<std::shared_ptr<Stream>> newStream(const PeerId& peer, const std::string& protocol);
  // Asks the peer for its identify record over an existing connection.
  [[nodiscard]] Result<IdentifyInfo> identify(const PeerId& peer);
  // One ping round trip over an existing connection.
  [[nodiscard]] Result<std::chrono::nanoseconds> ping(const PeerId& peer);

  bool isConnected(const PeerId& peer) const;
  size_t connectionCount() const;
  HostStats stats() const;

  struct Impl;

  // Protection from the connection manager: while a peer is protected under at least one tag, the
  // manager never closes its connections, whatever their age or streams. The sync layer protects
  // a peer for the length of an exchange, so trimming never cuts a running exchange:
  //
  //     auto keep = host.protectWhile(stream->remotePeer(), "/varbo/1");
  //     runExchange(stream);  // the peer's connections are spared until `keep` is dropped
  //
  // protect/unprotect nest: each protect under a tag needs its own unprotect under that tag.
  void protect(const PeerId& peer, const std::string& tag);
  // Takes back one protect(peer, tag); true while the peer stays protected (by any tag).
  bool unprotect(const PeerId& peer, const std::string& tag);
  bool isProtected(const PeerId& peer) const;
  // protect() now, unprotect() when the returned guard is dropped (harmless after the host is gone).
  class Protection {
   public:
    Protection() = default;
    Protection(Protection&& other) noexcept;
    Protection& operator=(Protection&& other) noexcept;
    ~Protection();

   private:
    friend class Host;
    std::weak_ptr<Impl> host_;
    std::optional<PeerId> peer_;
    std::string tag_;
  };
  [[nodiscard]] Protection protectWhile(const PeerId& peer, const std::string& tag);

  // Closes listeners, connections and streams and waits for the host's threads. Idempotent.
  Status close();

 private:
  explicit Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace varbo::p2p
