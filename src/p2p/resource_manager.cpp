/*
 * Counts handshakes, connections, streams and buffered bytes against limits for the whole host,
 * per peer and, for handshakes and inbound connections, per remote address. Each open method takes
 * mutex_, tests its limits, then raises the counters and returns a Grant whose release lowers the
 * same counters. Per-peer and per-address records appear on first use and are erased once unused.
 * Refusals go through refuseLocked, which returns the error to the caller and throttles what
 * reaches the log. Methods ending in Locked expect mutex_ to be held already.
 */
#include "p2p/resource_manager.h"

#include <algorithm>

namespace varbo::p2p {

namespace {
// Log-throttling entries kept before old ones are dropped.
constexpr size_t MAX_LOG_KEYS = 1024;
}  // namespace

// The null pointer is just a carrier: the callback sits in the deleter, so it runs when the
// grant's last owner lets go.
ResourceManager::Grant::Grant(std::function<void()> release)
    : release_(nullptr, [release = std::move(release)](void*) { release(); }) {}

// Grants and memory accounts call shared_from_this(), which needs the manager to be owned by a
// shared_ptr from the start.
std::shared_ptr<ResourceManager> ResourceManager::create(ResourceLimits limits, LogSink log, LocalTest isLocal, Now now) {
  return std::shared_ptr<ResourceManager>(new ResourceManager(std::move(limits), std::move(log), std::move(isLocal), std::move(now)));
}

// Lets the summary of a finished window come out without waiting for another refusal, which is
// otherwise what triggers it.
void ResourceManager::flushLog() {
  std::lock_guard lock(mutex_);
  flushLogLocked(now());
}

// A window opens with its first logged line, so with no lines there is nothing to close. Closing
// it reports how many refusals went unlogged and resets both counts.
void ResourceManager::flushLogLocked(std::chrono::steady_clock::time_point now) {
  if (windowLines_ == 0 || now - windowStart_ < RM_LOG_WINDOW) return;
  if (windowUnlogged_ > 0 && log_) log_("And " + std::to_string(windowUnlogged_) + " more refused.");
  windowLines_ = 0;
  windowUnlogged_ = 0;
}

// Builds the error and decides whether to log it too. For example "an inbound stream: the peer has
// too many streams" with who "peer X" becomes "Refused an inbound stream with peer X: the peer has
// too many streams." The refusal is counted and returned even when nothing is logged. log_ runs
// with mutex_ held.
Status ResourceManager::refuseLocked(const std::string& who, const std::string& what) {
  ++system_.refusals;
  // "what: why" reads "Refused what with who: why."
  auto colon = what.find(": ");
  std::string line = colon == std::string::npos ? "Refused " + what + " with " + who + "."
                                                 : "Refused " + what.substr(0, colon) + " with " + who + what.substr(colon) + ".";
  if (!log_) return fail(line);
  auto now = this->now();
  flushLogLocked(now);
  auto it = lastLogged_.find(who);
  // Repeats for the same who are dropped without adding to windowUnlogged_, so the summary leaves
  // them out.
  if (it != lastLogged_.end() && now - it->second < RM_LOG_INTERVAL) return fail(line);  // said a moment ago
  if (windowLines_ >= RM_LOG_BURST) {
    ++windowUnlogged_;
    return fail(line);
  }
  // Entries older than the interval no longer silence anything, so dropping them is harmless. If
  // the table is still full of recent ones, the line goes unlogged rather than letting the map
  // grow.
  if (lastLogged_.size() >= MAX_LOG_KEYS) std::erase_if(lastLogged_, [&](auto& e) { return now - e.second >= RM_LOG_INTERVAL; });
  if (lastLogged_.size() >= MAX_LOG_KEYS) {
    ++windowUnlogged_;
    return fail(line);
  }
  lastLogged_[who] = now;
  if (windowLines_++ == 0) windowStart_ = now;
  log_(line);
  return fail(line);
}

Result<ResourceManager::Grant> ResourceManager::openHandshake(const std::string& address) {
  std::lock_guard lock(mutex_);
  std::string who = "address " + address;
  // Without an isLocal_ test, all addresses count as local and the off-subnet cap never applies.
  bool local = !isLocal_ || isLocal_(address);
  if (system_.handshakes >= limits_.handshakes) {
    return std::unexpected(refuseLocked(who, "a connection: all " + std::to_string(limits_.handshakes) +
                                                 " handshake slots are taken").error());
  }
  // Part of the slots is kept for local addresses: with 10 handshakes and 4 localHandshakes,
  // off-subnet ones may hold 6. The min stops the unsigned subtraction from wrapping when
  // localHandshakes is the larger; the result is then 0.
  size_t offSubnet = limits_.handshakes - std::min(limits_.localHandshakes, limits_.handshakes);
  if (!local && system_.handshakesOffSubnet >= offSubnet) {
    return std::unexpected(refuseLocked(who, "a connection: the " + std::to_string(offSubnet) +
                                                 " handshake slots for addresses off our subnets are taken").error());
  }
  auto& a = addresses_[address];
  if (a.handshakes >= limits_.addrHandshakes) {
    return std::unexpected(refuseLocked(who, "a connection: it has " + std::to_string(a.handshakes) +
                                                 " handshakes in progress").error());
  }
  ++system_.handshakes;
  if (!local) ++system_.handshakesOffSubnet;
  ++a.handshakes;
  // local is captured so that release lowers the counters that were raised, whatever isLocal_
  // would answer later. The address record also carries inbound connections, so it goes only when
  // both counts are zero.
  return Grant([self = shared_from_this(), address, local] {
    std::lock_guard lock(self->mutex_);
    --self->system_.handshakes;
    if (!local) --self->system_.handshakesOffSubnet;
    auto it = self->addresses_.find(address);
    if (--it->second.handshakes == 0 && it->second.connsInbound == 0) self->addresses_.erase(it);
  });
}

Result<ResourceManager::Grant> ResourceManager::openConnection(Direction direction, const PeerId& peer,
                                                               const std::string& address) {
  std::lock_guard lock(mutex_);
  bool in = direction == Direction::Inbound;
  std::string who = "peer " + peer.toString();
  std::string what = in ? "an inbound connection" : "an outbound connection";
  size_t& systemCount = in ? system_.connsInbound : system_.connsOutbound;
  // Both directions also share a combined cap, so a connection can be refused while its own
  // direction still has room.
  if (systemCount >= (in ? limits_.connsInbound : limits_.connsOutbound) ||
      system_.connsInbound + system_.connsOutbound >= limits_.conns) {
    return std::unexpected(refuseLocked(who, what + ": the host has too many connections").error());
  }
  auto& p = peers_[peer];
  size_t& peerCount = in ? p.connsInbound : p.connsOutbound;
  if (peerCount >= (in ? limits_.peerConnsInbound : limits_.peerConnsOutbound) ||
      p.connsInbound + p.connsOutbound >= limits_.peerConns) {
    forgetPeerIfUnusedLocked(peer);
    return std::unexpected(refuseLocked(who, what + ": the peer has too many connections").error());
  }
  if (in && addresses_[address].connsInbound >= limits_.addrConnsInbound) {
    forgetPeerIfUnusedLocked(peer);
    return std::unexpected(refuseLocked(who, what + ": its address " + address + " has too many connections").error());
  }
  // Memory comes last because it is the one check that changes counters when it succeeds; a
  // refusal further up has nothing to give back.
  if (!reserveMemoryLocked(peer, RM_CONNECTION_MEMORY)) {
    forgetPeerIfUnusedLocked(peer);
    return std::unexpected(refuseLocked(who, what + ": out of memory for connections").error());
  }
  ++systemCount;
  ++peerCount;
  if (in) ++addresses_[address].connsInbound;
  return Grant([self = shared_from_this(), in, peer, address] {
    std::lock_guard lock(self->mutex_);
    --(in ? self->system_.connsInbound : self->system_.connsOutbound);
    auto& p = self->peers_[peer];
    --(in ? p.connsInbound : p.connsOutbound);
    // This may erase the peer's record, so p must not be used afterwards.
    self->releaseMemoryLocked(peer, RM_CONNECTION_MEMORY);
    if (in) {
      auto it = self->addresses_.find(address);
      if (--it->second.connsInbound == 0 && it->second.handshakes == 0) self->addresses_.erase(it);
    }
  });
}

// Tests both limits before charging either, so a failure changes no count. It can leave a new,
// empty record for the peer, which callers clear with forgetPeerIfUnusedLocked.
bool ResourceManager::reserveMemoryLocked(const PeerId& peer, size_t bytes) {
  auto& p = peers_[peer];
  if (system_.memory + bytes > limits_.memory || p.memory + bytes > limits_.peerMemory) return false;
  system_.memory += bytes;
  p.memory += bytes;
  return true;
}

// The bytes must match what was reserved earlier, or the unsigned counters wrap.
void ResourceManager::releaseMemoryLocked(const PeerId& peer, size_t bytes) {
  system_.memory -= bytes;
  peers_[peer].memory -= bytes;
  forgetPeerIfUnusedLocked(peer);
}

void ResourceManager::forgetPeerIfUnusedLocked(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.empty()) peers_.erase(it);
}

// Charges a peer's stream buffers to the manager's counters. It keeps no tally of its own, so its
// user must release exactly what it reserved. Holding rm_ keeps the manager alive as long as the
// account.
class ResourceManager::PeerMemory : public MemoryAccount {
 public:
  PeerMemory(std::shared_ptr<ResourceManager> rm, PeerId peer) : rm_(std::move(rm)), peer_(std::move(peer)) {}
  bool reserve(size_t bytes) override {
    std::lock_guard lock(rm_->mutex_);
    if (rm_->reserveMemoryLocked(peer_, bytes)) return true;
    rm_->forgetPeerIfUnusedLocked(peer_);
    (void)rm_->refuseLocked("peer " + peer_.toString(), "stream data: out of memory for its buffers");
    return false;
  }
  void release(size_t bytes) override {
    std::lock_guard lock(rm_->mutex_);
    rm_->releaseMemoryLocked(peer_, bytes);
  }

 private:
  std::shared_ptr<ResourceManager> rm_;
  PeerId peer_;
};

// Accounts made for the same peer draw on one shared budget, since the bytes are counted in the
// peer's record.
std::shared_ptr<MemoryAccount> ResourceManager::memoryAccount(const PeerId& peer) {
  return std::make_shared<PeerMemory>(shared_from_this(), peer);
}

Result<ResourceManager::Grant> ResourceManager::openStream(Direction direction, const PeerId& peer) {
  std::lock_guard lock(mutex_);
  bool in = direction == Direction::Inbound;
  std::string who = "peer " + peer.toString();
  std::string what = in ? "an inbound stream" : "an outbound stream";
  size_t& systemCount = in ? system_.streamsInbound : system_.streamsOutbound;
  if (systemCount >= (in ? limits_.streamsInbound : limits_.streamsOutbound)) {
    return std::unexpected(refuseLocked(who, what + ": the host has too many streams").error());
  }
  auto& p = peers_[peer];
  size_t& peerCount = in ? p.streamsInbound : p.streamsOutbound;
  if (peerCount >= (in ? limits_.peerStreamsInbound : limits_.peerStreamsOutbound)) {
    forgetPeerIfUnusedLocked(peer);
    return std::unexpected(refuseLocked(who, what + ": the peer has too many streams").error());
  }
  ++systemCount;
  ++peerCount;
  return Grant([self = shared_from_this(), in, peer] {
    std::lock_guard lock(self->mutex_);
    --(in ? self->system_.streamsInbound : self->system_.streamsOutbound);
    auto& p = self->peers_[peer];
    --(in ? p.streamsInbound : p.streamsOutbound);
    self->forgetPeerIfUnusedLocked(peer);
  });
}

// Adds a per-protocol count on top of the one from openStream, with its own grant. A protocol
// without a configured limit gets a grant that does nothing. The limits used are the inbound ones.
Result<ResourceManager::Grant> ResourceManager::setStreamProtocol(const PeerId& peer, const std::string& protocol) {
  auto limit = limits_.protocols.find(protocol);
  if (limit == limits_.protocols.end()) return Grant([] {});
  std::lock_guard lock(mutex_);
  std::string who = "peer " + peer.toString();
  auto& total = protocols_[protocol];
  auto& p = peers_[peer];
  auto& mine = p.protocols[protocol];
  if (total >= limit->second.inbound || mine >= limit->second.peerInbound) {
    // The lookups above may have just created zero entries. With a total limit of 4 already
    // reached, a peer holding none is refused: its own zero entry goes, while the total stays at
    // 4.
    if (mine == 0) p.protocols.erase(protocol);
    if (total == 0) protocols_.erase(protocol);
    forgetPeerIfUnusedLocked(peer);
    return std::unexpected(refuseLocked(who, "a " + protocol + " stream: too many are open").error());
  }
  ++total;
  ++mine;
  return Grant([self = shared_from_this(), peer, protocol] {
    std::lock_guard lock(self->mutex_);
    if (--self->protocols_[protocol] == 0) self->protocols_.erase(protocol);
    auto& p = self->peers_[peer];
    if (--p.protocols[protocol] == 0) p.protocols.erase(protocol);
    self->forgetPeerIfUnusedLocked(peer);
  });
}

// Returns a copy taken under the lock, so the host-wide figures belong to one moment.
ResourceUsage ResourceManager::usage() const {
  std::lock_guard lock(mutex_);
  return system_;
}

}  // namespace varbo::p2p
