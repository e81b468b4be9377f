#pragma once
// The client side of circuit relay v2: a host behind a relay keeps a reservation there (hop RESERVE)
// and is then reachable at "<relay addr>/p2p/<relay>/p2p-circuit"; a dialler asks the relay to
// connect it to a peer (hop CONNECT), and the relay hands the peer a stop stream (stop CONNECT).
// Either way the relayed stream then carries an ordinary raw connection, which the host secures
// and multiplexes as it does a TCP one. The relay's limits (time, bytes) end such a connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/transport.h"
#include "util/result.h"

namespace varbo::p2p {

inline constexpr std::string_view RELAY_HOP_PROTOCOL = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view RELAY_STOP_PROTOCOL = "/libp2p/circuit/relay/0.2.0/stop";
// A hop or stop message is a few hundred bytes (a voucher, some addresses); other implementations
// refuse more than 4 KiB, and so do we.
inline constexpr size_t MAX_RELAY_MESSAGE_BYTES = 4096;

// What a relay allows one relayed connection; empty fields are no limit.
struct RelayLimit {
  std::optional<std::chrono::seconds> duration;
  std::optional<uint64_t> data;  // bytes in each direction
};

// A hop or stop message as decoded from the wire (the fields that either kind carries).
struct RelayMessage {
  enum class Type { Reserve, Connect, Status };
  Type type = Type::Status;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> peerAddrs;
  std::optional<int> status;  // 100 is OK
  std::optional<RelayLimit> limit;
  // Hop STATUS answering a RESERVE.
  bool hasReservation = false;
  uint64_t expire = 0;  // seconds since the Unix epoch
  std::vector<Multiaddr> reservationAddrs;
  std::vector<uint8_t> voucher;  // a signed envelope, kept as received
};

// Decode one message body (without its length prefix); malformed input is an error, never a crash.
[[nodiscard]] Result<RelayMessage> parseHopMessage(std::span<const uint8_t> body);
[[nodiscard]] Result<RelayMessage> parseStopMessage(std::span<const uint8_t> body);
// The length-prefixed form of a message, as written on a hop or stop stream.
std::vector<uint8_t> encodeHopMessage(const RelayMessage& message);
std::vector<uint8_t> encodeStopMessage(const RelayMessage& message);
// Reads one length-prefixed message body of at most MAX_RELAY_MESSAGE_BYTES.
[[nodiscard]] Result<std::vector<uint8_t>> readRelayFrame(ByteStream& stream);

// "/ip4/.../tcp/.../p2p/<relay>/p2p-circuit[/p2p/<target>]" taken apart.
struct CircuitAddr {
  Multiaddr relayAddr;  // how to reach the relay, without its /p2p/ part (may be empty)
  PeerId relay;
  std::optional<PeerId> target;
};
bool isCircuitAddr(const Multiaddr& addr);
std::optional<CircuitAddr> parseCircuitAddr(const Multiaddr& addr);

// A relayed stream as a raw connection. It ends itself (and logs why) once the relay's time limit
// has passed or either direction has carried the relay's byte limit.
class RelayedConnection : public RawConnection {
 public:
  RelayedConnection(std::shared_ptr<Stream> stream, Multiaddr local, Multiaddr remote, PeerId peer, RelayLimit limit,
                    std::function<void(const std::string&)> log);
  ~RelayedConnection() override;
  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  Status closeWrite() override;
  void reset() override;
  void setDeadline(std::chrono::steady_clock::time_point deadline) override;
  void setWriteTimeout(std::chrono::milliseconds timeout) override;
  std::function<void()> cutter() override;
  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

 private:
  void limitReached(const std::string& why);
  std::shared_ptr<Stream> stream_;
  Multiaddr local_;
  Multiaddr remote_;
  PeerId peer_;
  RelayLimit limit_;
  std::function<void(const std::string&)> log_;
  std::chrono::steady_clock::time_point end_;  // of the relay's time limit
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> ended_{false};
  // setDeadline's, as steady_clock ticks, and setWriteTimeout's (0: none), for writes on any thread.
  std::atomic<std::chrono::steady_clock::rep> deadline_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::atomic<std::chrono::milliseconds::rep> writeTimeoutMs_{0};
};

// A reservation as the relay granted it.
struct RelayReservation {
  std::chrono::system_clock::time_point expire;
  std::vector<Multiaddr> addrs;  // the relay's own addresses, as it tells them
  std::vector<uint8_t> voucher;
  std::optional<RelayLimit> limit;
};

// Hop RESERVE on a fresh hop stream, and the relay's answer.
[[nodiscard]] Result<RelayReservation> requestReservation(ByteStream& hop);
// Hop CONNECT towards `target` on a fresh hop stream; the limit the relay puts on the connection.
[[nodiscard]] Result<RelayLimit> requestRelayedConnection(ByteStream& hop, const PeerId& target);
struct StopRequest {
  PeerId source;
  RelayLimit limit;
};
// Reads the relay's stop CONNECT and answers it: OK, or the fault in a malformed request.
[[nodiscard]] Result<StopRequest> answerStop(ByteStream& stop);

// Keeps reservations on the configured relays, dials through relays and accepts relayed connections.
class RelayClient {
 public:
  using Clock = std::chrono::steady_clock;
  // What the client needs of its host.
  struct HostOps {
    std::function<Status(const PeerInfo&, Clock::time_point)> connect;
    std::function<Result<std::shared_ptr<Stream>>(const PeerId&, const std::string&)> newStream;
    std::function<bool(const PeerId&)> isConnected;
    std::function<void(const PeerId&, bool on)> protect;
    // Runs a task on a thread the host waits for at its close; false when refused.
    std::function<bool(std::function<void()>)> spawn;
    std::function<void(const std::string&)> log;
  };
  struct Options {
    std::vector<Multiaddr> relays;  // each with its /p2p/ part
    // The first pause after a failed reservation, doubled after each failure up to retryMax.
    std::chrono::milliseconds retryMin{1000};
    std::chrono::milliseconds retryMax{60000};
    // A hop or stop exchange, and the check of a reservation's connection, take at most this long.
    std::chrono::milliseconds exchangeTimeout{10000};
  };

  RelayClient(const PeerId& self, Options options, HostOps ops);
  ~RelayClient();
  // Starts one keeper per relay.
  void start();
  // Ends the keepers (the host's close waits for their threads).
  void stop();

  // Our addresses through the relays that hold a reservation for us now.
  std::vector<Multiaddr> relayedAddrs() const;
  bool hasReservation(const PeerId& relay) const;

  // Connects through the relay named in `addr` to `target`; the raw connection still needs its upgrade.
  [[nodiscard]] Result<std::unique_ptr<RawConnection>> dial(const Multiaddr& addr, const PeerId& target,
                                                            Clock::time_point deadline);
  // A stop stream from a relay: answered, and turned into a raw connection from the source peer.
  // Only relays that hold our reservation may hand us connections.
  [[nodiscard]] Result<std::unique_ptr<RawConnection>> accept(std::shared_ptr<Stream> stop);

 private:
  struct Held {
    Multiaddr relayAddr;  // without /p2p/
    PeerId relay;
    std::optional<RelayReservation> reservation;
  };
  void keep(size_t index);
  Status reserveOnce(size_t index, Clock::time_point deadline);
  // Waits until `until` or stop(); false once stopping.
  bool pause(Clock::time_point until);

  PeerId self_;
  Options options_;
  HostOps ops_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Held> held_;
};

}  // namespace varbo::p2p
