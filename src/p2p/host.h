#pragma once
// A libp2p host: listens on TCP, dials peers, secures connections with Noise, multiplexes them with
// yamux, negotiates a protocol per stream and answers identify and ping. It runs an Asio io_context on
// a thread of its own for listening and dialling; each connection has a reader and a writer thread,
// and each inbound stream is negotiated and handed to its handler on a thread of its own.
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
#include "util/result.h"

namespace varbo::p2p {

class YamuxStream;

inline constexpr std::string_view IDENTIFY_PROTOCOL = "/ipfs/id/1.0.0";
inline constexpr std::string_view PING_PROTOCOL = "/ipfs/ping/1.0.0";

enum class Direction { Inbound, Outbound };

// A stream on which a protocol has been negotiated. Dropping the last reference to a stream still
// open for writing resets it.
class Stream : public ByteStream {
 public:
  Stream(std::shared_ptr<YamuxStream> inner, Direction direction, PeerId remotePeer, std::string protocol);
  Direction direction() const { return direction_; }
  const PeerId& remotePeer() const { return remotePeer_; }
  const std::string& protocol() const { return protocol_; }

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  Status closeWrite() override;
  void reset() override;
  // Ends our direction (the peer reads the end of the stream) and stops reading: whatever the peer
  // still sends is discarded.
  Status close();
  // Reads fail with a timeout after `deadline`.
  void setReadDeadline(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<YamuxStream> inner_;
  Direction direction_;
  PeerId remotePeer_;
  std::string protocol_;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct HostConfig {
  std::vector<std::string> listenAddrs{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"};
  // Our identity; a fresh RSA-2048 key when empty.
  std::optional<PrivateKey> identity;
  // A TCP connect that takes longer is abandoned.
  std::chrono::milliseconds dialTimeout{10000};
  // Security and muxer negotiation plus the Noise handshake of one connection, either direction, so
  // a peer that accepts TCP and never speaks cannot hold a dial or a thread longer.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Protocol negotiation on one stream.
  std::chrono::milliseconds streamNegotiationTimeout{10000};
  // Connection manager: beyond the high mark, idle connections are closed, oldest first, down to the low.
  size_t connectionsLowWater = 160;
  size_t connectionsHighWater = 192;
  std::string agentVersion = "varbo/2.0";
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
  // an address cannot be parsed or bound.
  [[nodiscard]] static Result<std::unique_ptr<Host>> create(HostConfig config = {});
  ~Host();  // close()
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& peerId() const;
  const PublicKey& publicKey() const;
  // The addresses we listen on with their real ports, a wildcard address expanded to each interface
  // address (loopback included; IPv6 link-local addresses left out, as they need a zone).
  std::vector<Multiaddr> listenAddrs() const;

  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);

  // Returns at once when a connection to the peer exists; otherwise dials its TCP addresses in turn
  // (ip4 or ip6 with tcp; others are reported as unsupported) until one connects and upgrades.
  // A dialled peer must prove the ID we asked for.
  [[nodiscard]] Status connect(const PeerInfo& peer);
  // Opens a stream on an existing connection and negotiates `protocol` on it.
  [[nodiscard]] Result<std::shared_ptr<Stream>> newStream(const PeerId& peer, const std::string& protocol);
  // Asks the peer for its identify record over an existing connection.
  [[nodiscard]] Result<IdentifyInfo> identify(const PeerId& peer);
  // One ping round trip over an existing connection.
  [[nodiscard]] Result<std::chrono::nanoseconds> ping(const PeerId& peer);

  bool isConnected(const PeerId& peer) const;
  size_t connectionCount() const;
  // Closes listeners, connections and streams and waits for the host's threads. Idempotent.
  Status close();

  struct Impl;

 private:
  explicit Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace varbo::p2p
