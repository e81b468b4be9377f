#pragma once
// The host's resource manager: counts what peers make us hold (connections, streams, memory,
// handshakes in progress) system-wide, per peer, per remote address and per protocol, and refuses
// what goes past a limit. Every grant is an RAII handle that gives its share back when dropped.
// Refusals are logged at most once per peer (or address) and minute, and at most RM_LOG_BURST lines
// per RM_LOG_WINDOW from all of them together: a flood from many addresses cannot push the rest of
// the log out of its ring. What was not logged is summed up in one line when the window ends.
//
// Default limits, sized for a household catalogue (a handful to a few dozen computers, each with one
// or two connections to each other) with room for bursts, and small enough that a hostile machine on
// the network cannot exhaust threads (each connection holds two, each inbound stream one) or memory:
//
// | what                            | system  | per peer | per address |
// |---------------------------------|---------|----------|-------------|
// | connections, inbound            | 160     | 4        | 16          |
// | connections, outbound           | 64      | 4        | -           |
// | connections, either way         | 200     | 8        | -           |
// | inbound handshakes in progress  | 64      | -        | 8           |
// | the same, from off our subnets  | 48      | -        | 8           |
// | streams, inbound                | 128     | 32       | -           |
// | streams, outbound               | 256     | 64       | -           |
// | memory of muxers and channels   | 384 MiB | 32 MiB   | -           |
// | "/ipfs/ping/1.0.0" streams, in  | 64      | 2        | -           |
// | "/ipfs/id/1.0.0" streams, in    | 64      | 4        | -           |
//
// The handshakes of addresses off our own subnets (those of the local interfaces' networks) leave
// RM_LOCAL_HANDSHAKES slots to the local network's computers: strangers, or addresses forged to look
// like many, cannot crowd the household out.
//
// The connection limit of 200 sits above the connection manager's high mark (192), so the manager
// trims before connections are refused. Each connection reserves RM_CONNECTION_MEMORY up front (its
// secure channel's buffers, its muxer's send and receive buffers); data received and not yet read
// is reserved as it arrives, and a stream whose data finds no memory is reset.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/peer_id.h"
#include "p2p/yamux.h"
#include "util/result.h"

namespace varbo::p2p {

enum class Direction { Inbound, Outbound };

inline constexpr size_t RM_CONNS_INBOUND = 160;
inline constexpr size_t RM_CONNS_OUTBOUND = 64;
inline constexpr size_t RM_CONNS = 200;
inline constexpr size_t RM_PEER_CONNS_INBOUND = 4;
inline constexpr size_t RM_PEER_CONNS_OUTBOUND = 4;
inline constexpr size_t RM_PEER_CONNS = 8;
inline constexpr size_t RM_ADDR_CONNS_INBOUND = 16;
inline constexpr size_t RM_HANDSHAKES = 64;
inline constexpr size_t RM_ADDR_HANDSHAKES = 8;
inline constexpr size_t RM_LOCAL_HANDSHAKES = 16;
inline constexpr size_t RM_STREAMS_INBOUND = 128;
inline constexpr size_t RM_STREAMS_OUTBOUND = 256;
inline constexpr size_t RM_PEER_STREAMS_INBOUND = 32;
inline constexpr size_t RM_PEER_STREAMS_OUTBOUND = 64;
inline constexpr size_t RM_MEMORY = 384 * 1024 * 1024;
inline constexpr size_t RM_PEER_MEMORY = 32 * 1024 * 1024;
inline constexpr size_t RM_PING_STREAMS = 64;
inline constexpr size_t RM_PEER_PING_STREAMS = 2;  // what libp2p allows
inline constexpr size_t RM_IDENTIFY_STREAMS = 64;
inline constexpr size_t RM_PEER_IDENTIFY_STREAMS = 4;
// A secure channel's read and write buffers (Noise: 64 KiB frames; TLS: 16 KiB records) with margin.
inline constexpr size_t RM_SECURE_CHANNEL_MEMORY = 192 * 1024;
inline constexpr size_t RM_CONNECTION_MEMORY = RM_SECURE_CHANNEL_MEMORY + YAMUX_SEND_MEMORY + YAMUX_RECEIVE_MEMORY;
// A refusal is logged once per peer (or address) in this time.
inline constexpr std::chrono::seconds RM_LOG_INTERVAL{60};
// At most RM_LOG_BURST refusal lines in each RM_LOG_WINDOW, all peers and addresses together.
inline constexpr size_t RM_LOG_BURST = 10;
inline constexpr std::chrono::seconds RM_LOG_WINDOW{10};

struct ProtocolLimits {
  size_t inbound;         // streams of the protocol open at once, all peers
  size_t peerInbound;     // the same for one peer
};

struct ResourceLimits {
  size_t connsInbound = RM_CONNS_INBOUND;
  size_t connsOutbound = RM_CONNS_OUTBOUND;
  size_t conns = RM_CONNS;
  size_t peerConnsInbound = RM_PEER_CONNS_INBOUND;
  size_t peerConnsOutbound = RM_PEER_CONNS_OUTBOUND;
  size_t peerConns = RM_PEER_CONNS;
  size_t addrConnsInbound = RM_ADDR_CONNS_INBOUND;
  size_t handshakes = RM_HANDSHAKES;
  size_t addrHandshakes = RM_ADDR_HANDSHAKES;
  // Of `handshakes`, the slots only addresses on our own subnets may take.
  size_t localHandshakes = RM_LOCAL_HANDSHAKES;
  size_t streamsInbound = RM_STREAMS_INBOUND;
  size_t streamsOutbound = RM_STREAMS_OUTBOUND;
  size_t peerStreamsInbound = RM_PEER_STREAMS_INBOUND;
  size_t peerStreamsOutbound = RM_PEER_STREAMS_OUTBOUND;
  size_t memory = RM_MEMORY;
  size_t peerMemory = RM_PEER_MEMORY;
  // Inbound streams per protocol; a protocol not listed has only the stream limits above.
  std::map<std::string, ProtocolLimits> protocols{
      {"/ipfs/ping/1.0.0", {RM_PING_STREAMS, RM_PEER_PING_STREAMS}},
      {"/ipfs/id/1.0.0", {RM_IDENTIFY_STREAMS, RM_PEER_IDENTIFY_STREAMS}},
  };
};

// What is in use now, for tests and the information a host gives about itself.
struct ResourceUsage {
  size_t connsInbound = 0;
  size_t connsOutbound = 0;
  size_t handshakes = 0;
  size_t handshakesOffSubnet = 0;  // of `handshakes`, those of addresses off our subnets
  size_t streamsInbound = 0;
  size_t streamsOutbound = 0;
  size_t memory = 0;
  size_t refusals = 0;  // every refusal, logged or not
};

class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  // Whether a remote address (an IP address as text) is on one of our own subnets.
  using LocalTest = std::function<bool(const std::string& address)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // A share of the limits, given back when the last copy of the grant is dropped.
  class Grant {
   public:
    Grant() = default;

   private:
    friend class ResourceManager;
    explicit Grant(std::function<void()> release);
    std::shared_ptr<void> release_;
  };

  // Without `isLocal`, every address counts as local (no share is kept). `now` is the clock of the
  // log's limits (tests turn it by hand).
  static std::shared_ptr<ResourceManager> create(ResourceLimits limits = {}, LogSink log = {}, LocalTest isLocal = {},
                                                 Now now = {});

  // A handshake in progress on an inbound connection from `address` (the remote IP, as text).
  [[nodiscard]] Result<Grant> openHandshake(const std::string& address);
  // An upgraded connection with `peer`; `address` counts only inbound. Reserves RM_CONNECTION_MEMORY.
  [[nodiscard]] Result<Grant> openConnection(Direction direction, const PeerId& peer, const std::string& address);
  // The memory account of a connection with `peer`, for its muxer's receive buffers.
  std::shared_ptr<MemoryAccount> memoryAccount(const PeerId& peer);
  // A stream with `peer`, before its protocol is known.
  [[nodiscard]] Result<Grant> openStream(Direction direction, const PeerId& peer);
  // The protocol negotiated on an inbound stream granted by openStream: counted under the
  // protocol's limits as long as the returned grant lives.
  [[nodiscard]] Result<Grant> setStreamProtocol(const PeerId& peer, const std::string& protocol);

  ResourceUsage usage() const;
  // Writes the line that sums up the refusals not logged, once their window has ended. Refusals
  // call it themselves; the owner calls it now and then, so the line comes when a flood stops.
  void flushLog();
  const ResourceLimits& limits() const { return limits_; }

 private:
  struct PeerUsage {
    size_t connsInbound = 0, connsOutbound = 0, streamsInbound = 0, streamsOutbound = 0, memory = 0;
    std::map<std::string, size_t> protocols;
    bool empty() const {
      return connsInbound + connsOutbound + streamsInbound + streamsOutbound + memory == 0 && protocols.empty();
    }
  };
  struct AddressUsage {
    size_t connsInbound = 0, handshakes = 0;
  };
  class PeerMemory;

  ResourceManager(ResourceLimits limits, LogSink log, LocalTest isLocal, Now now)
      : limits_(std::move(limits)), log_(std::move(log)), isLocal_(std::move(isLocal)), now_(std::move(now)) {}
  std::chrono::steady_clock::time_point now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
  void flushLogLocked(std::chrono::steady_clock::time_point now);
  Status refuseLocked(const std::string& who, const std::string& what);
  bool reserveMemoryLocked(const PeerId& peer, size_t bytes);
  void releaseMemoryLocked(const PeerId& peer, size_t bytes);
  void forgetPeerIfUnusedLocked(const PeerId& peer);

  const ResourceLimits limits_;
  const LogSink log_;
  const LocalTest isLocal_;
  const Now now_;
  mutable std::mutex mutex_;
  ResourceUsage system_;
  std::map<PeerId, PeerUsage> peers_;
  std::map<std::string, AddressUsage> addresses_;
  std::map<std::string, size_t> protocols_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLogged_;
  // The current window of refusal lines: when it began, the lines written in it, the refusals not.
  std::chrono::steady_clock::time_point windowStart_{};
  size_t windowLines_ = 0;
  size_t windowUnlogged_ = 0;
};

}  // namespace varbo::p2p
