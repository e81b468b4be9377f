#include "networking/peer_node.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "networking/stream_adapter.h"
#include "p2p/mdns/addresses.h"
#include "p2p/mdns/mdns_service.h"
#include "util/duration.h"
#include "util/thread_start.h"

namespace varbo {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Tries, a millisecond apart, to find the table free before the overview reports a pass running.
constexpr int OVERVIEW_TRIES = 20;

// ---- the node's own threads ----

// The peers of one pass, shared by its dialling threads, which take them in order until none is
// left or the pass's deadline has come; the pass waits for their outcomes until then.
struct PeerNode::PassWork {
  std::vector<p2p::PeerInfo> peers;
  Clock::time_point deadline;
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // the first peer no thread has taken
  size_t finished = 0;  // peers whose outcome is settled
  size_t reached = 0;   // peers whose exchange started, by our stream or by theirs
  size_t connected = 0;  // the first peers: members met before, over a connection still open
  size_t dialling = 0;   // threads dialling a peer or opening its stream now
  std::string version;  // ours when the pass began
  bool closed = false;  // the deadline has come: no more peers are taken
};

// ---- options ----

namespace {

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<p2p::PeerInfo> peerInfoFromMultiaddr(const std::string& text) {
  auto addr = p2p::Multiaddr::parse(text);
  if (!addr) return fail("The peer address '" + text + "' does not parse: " + addr.error().text());
  auto id = addr->peerId();
  if (!id) return fail("The peer address '" + text + "' has no /p2p/ part.");
  p2p::PeerInfo info{*id, {}};
  if (!addr->withoutPeerId().empty()) info.addrs.push_back(addr->withoutPeerId());
  return info;
}

// Only addresses on our own subnets are dialled, so a forged announcement or identify record cannot
// steer our connections at hosts beyond them. Loopback passes here: discovery has already kept it
// only for announcements that came over loopback, and a peer's identify record is asked only after
// it proved itself a member of the collection.
std::vector<p2p::Multiaddr> diallableOnly(const std::vector<p2p::Multiaddr>& addrs) {
  auto interfaces = mdns::listInterfaces();
  std::vector<p2p::Multiaddr> out;
  for (const auto& addr : addrs) {
    auto ip = mdns::multiaddrIp(addr.toString());
    if (ip && mdns::isDiallable(*ip, interfaces, true)) out.push_back(addr.withoutPeerId());
  }
  return out;
}

// The ledger as one exchange sees it. It remembers the last version the exchange put forward (to
// compare, or in answer to the other side), starting with the version at its start: when the
// exchange ended well, the version both sides agreed on. A ledger that has moved on since holds
// something the peer may lack.
//
// It also tells the node when it evaluates what it received, so the pass that follows knows whence
// the change came.
class ExchangeLedger : public LedgerAccess {
 public:
  using Started = std::function<void()>;
  using Ended = std::function<void(const std::string& before, const std::string& after)>;
  ExchangeLedger(LedgerAccess& ledger, Started started, Ended ended)
      : ledger_(ledger),
        lastVersion_(ledger.currentTransactionVersion()),
        started_(std::move(started)),
        ended_(std::move(ended)) {}
  std::string currentTransactionVersion() override {
    lastVersion_ = ledger_.currentTransactionVersion();
    return lastVersion_;
  }
  bool isUser(const std::string& publicKeyHex) override { return ledger_.isUser(publicKeyHex); }
  std::vector<std::string> allTransactionSignatures() override { return ledger_.allTransactionSignatures(); }
  std::vector<Signature> signatureList() override { return ledger_.signatureList(); }
  Result<Transaction> lookupTransactionBySignature(const std::string& signature) override {
    return ledger_.lookupTransactionBySignature(signature);
  }
  Status appendCanonicalBySignature(std::string_view signature, std::string& out) override {
    return ledger_.appendCanonicalBySignature(signature, out);
  }
  void evaluateTransactions(std::vector<Transaction> transactions) override {
    evaluateCheckedTransactions(std::move(transactions), {});
  }
  void evaluateCheckedTransactions(std::vector<Transaction> transactions, std::vector<SignatureCheck> checks) override {
    if (transactions.empty()) return;
    started_();
    std::string before = ledger_.currentTransactionVersion();
    ledger_.evaluateCheckedTransactions(std::move(transactions), std::move(checks));
    ended_(before, ledger_.currentTransactionVersion());
  }
  const std::string& lastVersion() const { return lastVersion_; }

 private:
  LedgerAccess& ledger_;
  std::string lastVersion_;
  Started started_;
  Ended ended_;
};

// Versions reached by receipts that a pass may still ask about.
constexpr size_t RECEIVED_VERSIONS_KEPT = 16;

}  // namespace

Result<NetworkingOptions> NetworkingOptions::fromEnvironment(const EnvLookup& env) {
  NetworkingOptions options;
  std::string mdnsSwitch = env("VARBO_MDNS");
  if (mdnsSwitch == "off" || mdnsSwitch == "0") {
    options.discovery = false;
  } else if (!mdnsSwitch.empty() && mdnsSwitch != "on" && mdnsSwitch != "1") {
    return fail("VARBO_MDNS must be on or off, not '" + mdnsSwitch + "'.");
  }
  if (std::string listen = env("VARBO_LISTEN"); !listen.empty()) {
    options.listenAddrs = splitList(listen);
    for (const auto& text : options.listenAddrs) {
      if (auto addr = p2p::Multiaddr::parse(text); !addr) {
        return fail("The listen address '" + text + "' does not parse: " + addr.error().text());
      }
    }
  }
  options.caFile = env("VARBO_CA_FILE");
  if (std::string peers = env("VARBO_PEERS"); !peers.empty()) {
    options.peers = splitList(peers);
    for (const auto& text : options.peers) {
      if (auto info = peerInfoFromMultiaddr(text); !info) return std::unexpected(info.error());
    }
  }
  if (std::string relays = env("VARBO_RELAYS"); !relays.empty()) {
    options.relays = splitList(relays);
    for (const auto& text : options.relays) {
      auto info = peerInfoFromMultiaddr(text);
      if (!info) return std::unexpected(info.error());
      if (info->addrs.empty()) return fail("The relay address '" + text + "' has no address before its /p2p/ part.");
    }
  }
  return options;
}

// ---- the node ----

PeerNode::PeerNode(const Settings& settings, Ledger& ledger, Logger& networkingLogger, Logger& protocolLogger,
                   ProtocolLimits limits)
    : settings_(settings),
      log_(networkingLogger),
      protocolLog_(protocolLogger),
      limits_(limits),
      ledgerBinding_(ledger) {}

PeerNode::~PeerNode() { (void)stopNetworking(); }

std::shared_ptr<p2p::Host> PeerNode::host() const {
  std::lock_guard lock(nodeMutex_);
  return networkNode_;
}

std::shared_ptr<PeerNode::Tasks> PeerNode::currentTasks() const {
  std::lock_guard lock(nodeMutex_);
  return tasks_;
}

Status PeerNode::initNetworking(NetworkingOptions options) {
  {
    LockGuard lock(potentialPeersLock);
    potentialPeers.clear();
    droppedPeers.clear();
  }
  options_ = std::move(options);
  configuredPeers_.clear();
  for (const auto& text : options_.peers) {
    auto info = peerInfoFromMultiaddr(text);
    if (!info) return std::unexpected(info.error());
    configuredPeers_.push_back(std::move(*info));
  }

  p2p::HostConfig config;
  config.listenAddrs = options_.listenAddrs;
  config.caFile = options_.caFile;
  // The host's own limits stay below the pass's, so an attempt usually ends with the host's error.
  config.dialTimeout = std::min(config.dialTimeout, options_.connectDeadline / 2);
  config.handshakeTimeout = std::min(config.handshakeTimeout, options_.connectDeadline / 2);
  config.streamNegotiationTimeout = std::min(config.streamNegotiationTimeout, options_.streamOpenDeadline);
  config.log = [this](const std::string& line) { log_.log(line); };
  config.relays = options_.relays;
  auto created = p2p::Host::create(config);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<p2p::Host> node(std::move(*created));
  auto tasks = std::make_shared<Tasks>();
  {
    std::lock_guard lock(nodeMutex_);
    networkNode_ = node;
    tasks_ = tasks;
  }
  {
    std::lock_guard lock(ledgerGateMutex_);
    gateClosing_ = false;
  }
  {
    std::lock_guard lock(catchUpMutex_);
    startedAt_ = Clock::now();
    passAnnounced_ = false;
    catchUp_.requested = false;
    passOn_.requested = false;
    catchUpRetries_ = 0;
    retriesAfterRead_ = 0;
  }
  {
    std::lock_guard lock(receiptMutex_);
    accountedVersion_ = ledgerBinding_.currentTransactionVersion();
    receivedVersions_.clear();
  }
  node->setStreamHandler(std::string(PROTOCOL_V1), [this, tasks](std::shared_ptr<p2p::Stream> stream) {
    auto holder = std::make_shared<std::shared_ptr<p2p::Stream>>(std::move(stream));
    if (!tasks->spawn(tasks, [this, holder] { dispatchStream(std::move(*holder)); })) (*holder)->reset();
  });
  {
    LockGuard lock(potentialPeersLock);
    addConfiguredPeersLocked();
  }

  if (options_.discovery) {
    mdns::MdnsOptions mdnsOptions;
    mdnsOptions.serviceTag = std::string(DISCOVERY_SERVICE_NAME);
    mdnsOptions.peerId = node->peerId().toString();
    for (const auto& addr : node->listenAddrs()) mdnsOptions.listenAddrs.push_back(addr.toString());
    auto service = mdns::MdnsService::start(std::move(mdnsOptions), [this](const mdns::FoundPeer& found) {
      auto id = p2p::PeerId::parse(found.peerId);
      if (!id) return;
      p2p::PeerInfo info{*id, {}};
      for (const auto& text : found.addrs) {
        if (auto addr = p2p::Multiaddr::parse(text)) info.addrs.push_back(*addr);
      }
      HandlePeerFound(info);
    });
    if (!service) {
      (void)stopNetworking();
      return std::unexpected(service.error());
    }
    std::lock_guard lock(nodeMutex_);
    discovery_ = std::move(*service);
  }
  log_.log("Initialized, my identity is", node->peerId().toString());
  std::string listening;
  for (const auto& addr : node->listenAddrs()) listening += (listening.empty() ? "" : " ") + addr.toString();
  log_.log("Listening on", listening);
  return {};
}

namespace {

PotentialPeer newEntry(p2p::PeerInfo info) {
  PotentialPeer entry{std::move(info)};
  entry.lastHeard = Clock::now();
  return entry;
}

}  // namespace

bool PeerNode::makeRoomLocked() {
  if (potentialPeers.size() < MAX_POTENTIAL_PEERS) return true;
  auto victim = potentialPeers.end();
  for (auto it = potentialPeers.begin(); it != potentialPeers.end(); ++it) {
    const PotentialPeer& entry = it->second;
    if (entry.dispatchOpen || entry.dialling) continue;
    if (victim == potentialPeers.end() ||
        std::pair(entry.authenticated, entry.lastHeard) < std::pair(victim->second.authenticated, victim->second.lastHeard)) {
      victim = it;
    }
  }
  if (victim == potentialPeers.end()) return false;
  potentialPeers.erase(victim);
  return true;
}

void PeerNode::rememberDroppedLocked(const PotentialPeer& entry, const std::string& version) {
  if (entry.unannounced || entry.takenBack) return;
  if (droppedPeers.size() >= MAX_DROPPED_PEERS && !droppedPeers.count(entry.info.id)) {
    auto oldest = std::min_element(droppedPeers.begin(), droppedPeers.end(), [](const auto& a, const auto& b) {
      return a.second.droppedAs < b.second.droppedAs;
    });
    droppedPeers.erase(oldest);
  }
  droppedPeers.insert_or_assign(entry.info.id, DroppedPeer{entry.info, entry.authenticated, version, ++drops_});
}

std::pair<const p2p::PeerId*, PotentialPeer*> PeerNode::takeBackLocked(const p2p::PeerId& dropped,
                                                                       const std::string& version) {
  const DroppedPeer& record = droppedPeers.at(dropped);
  if (record.failedAt == version || unlistedOpen.count(dropped) || potentialPeers.size() >= MAX_POTENTIAL_PEERS) {
    return {nullptr, nullptr};
  }
  PotentialPeer back = newEntry(record.info);
  back.authenticated = record.authenticated;
  back.takenBack = true;
  back.failedDials = MAX_FAILED_DIALS - 1;  // one more failure removes it for good
  droppedPeers.erase(dropped);
  auto placed = potentialPeers.emplace(dropped, std::move(back)).first;
  log_.log("Dialling", dropped.toString(), "again, removed after a failed connection attempt");
  return {&placed->first, &placed->second};
}

void PeerNode::addConfiguredPeersLocked() {
  auto node = host();
  for (const auto& info : configuredPeers_) {
    if (node && info.id == node->peerId()) continue;
    if (potentialPeers.count(info.id) || !makeRoomLocked()) continue;
    PotentialPeer entry = newEntry(info);
    entry.dispatchOpen = unlistedOpen.erase(info.id) > 0;
    entry.unannounced = true;
    droppedPeers.erase(info.id);  // discovered too once, and removed: the configuration has it back
    potentialPeers.emplace(info.id, std::move(entry));
    log_.log("Discovered a new peer", info.id.toString());
  }
}

void PeerNode::HandlePeerFound(const p2p::PeerInfo& peerInfo) {
  auto node = host();
  if (!node || peerInfo.id == node->peerId()) return;
  p2p::PeerInfo info{peerInfo.id, diallableOnly(peerInfo.addrs)};
  {
    LockGuard lock(potentialPeersLock);
    if (auto it = potentialPeers.find(info.id); it != potentialPeers.end()) {
      // Heard from again; its addresses stay those of its first report.
      it->second.lastHeard = Clock::now();
      it->second.unannounced = false;
      it->second.takenBack = false;
      return;
    }
    droppedPeers.erase(info.id);
    if (!makeRoomLocked()) {
      log_.log("Peer table full, not adding", info.id.toString());
      return;
    }
    const p2p::PeerId id = info.id;
    PotentialPeer entry = newEntry(std::move(info));
    // An exchange with the peer already runs unlisted: from now on the entry carries its mark.
    entry.dispatchOpen = unlistedOpen.erase(id) > 0;
    potentialPeers.emplace(id, std::move(entry));
    log_.log("Discovered a new peer", id.toString());
  }
  bool catchUp = false;
  bool passOn = false;
  {
    std::lock_guard lock(catchUpMutex_);
    catchUp = passAnnounced_ && Clock::now() < startedAt_ + options_.catchUpWindow;
    passOn = passAnnounced_ && !catchUp;
  }
  if (catchUp) {
    requestPasses(catchUp_, PassReason::CatchUp);
  } else if (passOn) {
    // It may come right after us in the ring, where nobody else passes changes to it.
    requestPasses(passOn_, PassReason::PassOn);
  }
}

void PeerNode::requestPasses(PassRequests& requests, PassReason reason) {
  std::shared_ptr<Tasks> tasks = currentTasks();
  if (!tasks) return;
  {
    std::lock_guard lock(catchUpMutex_);
    requests.requested = true;
    if (requests.running) return;
    requests.running = true;
  }
  bool started = tasks->spawn(tasks, [this, &requests, reason] {
    for (;;) {
      {
        std::lock_guard lock(catchUpMutex_);
        if (!requests.requested || !host()) {
          requests.running = false;
          return;
        }
        requests.requested = false;
      }
      syncPass(reason);
    }
  });
  if (!started) {
    std::lock_guard lock(catchUpMutex_);
    requests.running = false;
  }
}

void PeerNode::retryAfterFailure() {
  std::shared_ptr<Tasks> tasks = currentTasks();
  if (!tasks) return;
  {
    std::lock_guard lock(catchUpMutex_);
    bool inWindow = passAnnounced_ && Clock::now() < startedAt_ + options_.catchUpWindow;
    if (inWindow && catchUpRetries_ < MAX_CATCH_UP_RETRIES) {
      ++catchUpRetries_;
    } else if (retriesAfterRead_ > 0) {
      --retriesAfterRead_;
    } else {
      return;
    }
  }
  thread_local std::minstd_rand random(std::random_device{}());
  auto pause = milliseconds(std::uniform_int_distribution<int64_t>(0, options_.retryPause.count())(random));
  tasks->spawn(tasks, [this, pause] {
    std::this_thread::sleep_for(pause);
    requestPasses(catchUp_, PassReason::CatchUp);
  });
}

void PeerNode::updateNetworking(SubsystemChange change) {
  if (!change.Is(SCBootstrapped) && !change.Is(SCTransactions)) return;
  if (!host()) return;  // a command's run, or after shutdown
  {
    std::lock_guard lock(catchUpMutex_);
    passAnnounced_ = true;
  }
  syncPass(PassReason::Change);
}

void PeerNode::receiptStarted() {
  std::lock_guard lock(receiptMutex_);
  ++receiving_;
}

void PeerNode::receiptEnded(const std::string& before, const std::string& after, const p2p::PeerId& from) {
  {
    std::lock_guard lock(receiptMutex_);
    --receiving_;
    // Only a receipt that follows what was accounted for is a change of the sender's alone.
    if (after != before && before == accountedVersion_) {
      accountedVersion_ = after;
      receivedVersions_.emplace_back(after, from);
      if (receivedVersions_.size() > RECEIVED_VERSIONS_KEPT) receivedVersions_.pop_front();
    }
  }
  receiptDone_.notify_all();
}

std::optional<p2p::PeerId> PeerNode::senderOf(const std::string& version) {
  std::unique_lock lock(receiptMutex_);
  // The evaluation that announced this change may not have told us its outcome yet.
  receiptDone_.wait_for(lock, RECEIPT_WAIT, [&] { return receiving_ == 0; });
  accountedVersion_ = version;
  for (auto it = receivedVersions_.rbegin(); it != receivedVersions_.rend(); ++it) {
    if (it->first == version) return it->second;
  }
  return std::nullopt;
}

void PeerNode::syncPass(PassReason reason, const std::optional<p2p::PeerId>& only) {
  // The peer a change was to be passed on to may be gone: the next one takes its place.
  while (passOnce(reason, only)) reason = PassReason::PassOn;
}

bool PeerNode::passOnce(PassReason reason, const std::optional<p2p::PeerId>& only) {
  // A pass that passes on what we hold usually finds nobody lacking it: silent then.
  if (reason != PassReason::PassOn) log_.log("Initiating sync");
  Stopwatch watch;
  std::shared_ptr<p2p::Host> node;
  std::shared_ptr<Tasks> tasks;
  {
    std::lock_guard lock(nodeMutex_);
    node = networkNode_;
    tasks = tasks_;
  }
  if (node) {
    auto work = std::make_shared<PassWork>();
    work->deadline = Clock::now() + options_.passDeadline;
    // Read before the table is taken: the ledger is never touched under its lock.
    const std::string version = ledgerBinding_.currentTransactionVersion();
    work->version = version;
    std::optional<p2p::PeerId> sender;
    if (reason == PassReason::Change && !only) sender = senderOf(version);
    const bool passOn = reason == PassReason::PassOn || sender;
    std::vector<bool> members;  // per peer of the pass: it proved a key of the collection before
    {
      // The walk only picks the peers; the network waits happen with the table free.
      LockGuard lock(potentialPeersLock);
      addConfiguredPeersLocked();
      struct Picked {
        bool authenticated;
        Clock::time_point lastHeard;
        p2p::PeerInfo info;
      };
      std::vector<Picked> picked;
      auto take = [&](PotentialPeer& peer) {
        if (peer.dispatchOpen) {
          peer.passSkipped = true;
          return;
        }
        // Another pass is dialling it. Its exchange may compare versions before this change, and
        // the other pass may leave the peer untried: the mark has the exchange's end look again.
        if (peer.dialling) {
          peer.passSkipped = true;
          return;
        }
        peer.dialling = true;
        picked.push_back({peer.authenticated, peer.lastHeard, peer.info});
      };
      // A peer that agreed on our version holds all we have; what it has beyond, its own passes bring.
      auto holdsOurs = [&](const PotentialPeer& peer) { return !only && peer.lastVersion == version; };
      if (passOn) {
        // The peers after us in the order of IDs: every computer passes to a different one, and a
        // peer the sender does not know is reached all the same. Dropped peers stand in the ring
        // without an entry (null).
        std::vector<std::pair<std::string, std::pair<const p2p::PeerId*, PotentialPeer*>>> ring;
        for (auto& [id, peer] : potentialPeers) ring.push_back({id.toString(), {&id, &peer}});
        for (auto& [id, dropped] : droppedPeers) ring.push_back({id.toString(), {&id, nullptr}});
        std::sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::string self = node->peerId().toString();
        auto next = std::upper_bound(ring.begin(), ring.end(), self, [](const std::string& s, const auto& e) {
          return s < e.first;
        });
        std::rotate(ring.begin(), next, ring.end());
        // The sender holds it, or will once its exchange with us ends; a peer that failed at this
        // version is passed over for the next one. Peers never met may be forged announcements:
        // the first member after them is taken as well (and dialled first), so that they cannot
        // keep it waiting.
        bool taken = false;
        size_t strangers = 0;
        for (auto& [text, entry] : ring) {
          auto& [id, peer] = entry;
          if (!peer) {
            // Dialled again only where it would be taken, as a stranger unless it proved itself before.
            if (taken || (sender && *id == *sender)) continue;
            if (!droppedPeers.at(*id).authenticated && strangers >= MAX_PARALLEL_DIALS) continue;
            std::tie(id, peer) = takeBackLocked(p2p::PeerId(*id), version);
            if (!peer) continue;
          }
          if (holdsOurs(*peer) || (sender && *id == *sender)) continue;
          if (!peer->failedAt.empty() && peer->failedAt == version) continue;
          if (!taken && !peer->authenticated) {
            if (strangers++ < MAX_PARALLEL_DIALS) take(*peer);
            continue;
          }
          if (!taken || peer->unannounced) take(*peer);
          taken = true;
        }
        if (picked.empty() && reason == PassReason::PassOn) return false;
        if (reason == PassReason::PassOn) log_.log("Initiating sync");
      } else {
        for (auto& [id, peer] : potentialPeers) {
          if (only && id != *only) continue;
          if (holdsOurs(peer)) continue;
          take(peer);
        }
        // A change made here goes to the dropped peers too, in this first round rather than hop by
        // hop along the ring.
        if (reason == PassReason::Change && !only) {
          std::vector<p2p::PeerId> dropped;
          for (const auto& [id, record] : droppedPeers) dropped.push_back(id);
          for (const auto& id : dropped) {
            if (PotentialPeer* peer = takeBackLocked(id, version).second) take(*peer);
          }
        }
      }
      if (!only) {
        for (auto& info : refusedWhileReading) {
          if (!potentialPeers.count(info.id) && !unlistedOpen.count(info.id)) {
            picked.push_back({false, Clock::now(), std::move(info)});
          }
        }
        refusedWhileReading.clear();
      }
      // Members met before first, then the peers heard from most lately: forged entries cannot
      // crowd a real peer out of the pass's time.
      std::stable_sort(picked.begin(), picked.end(), [](const Picked& a, const Picked& b) {
        return std::pair(a.authenticated, a.lastHeard) > std::pair(b.authenticated, b.lastHeard);
      });
      for (auto& p : picked) {
        members.push_back(p.authenticated);
        work->peers.push_back(std::move(p.info));
      }
    }
    // A member met before over a connection still open costs a thread only for its stream's
    // opening, a round trip: each gets one, so that a change reaches every computer in about one
    // round trip rather than one per MAX_PARALLEL_DIALS computers. Strangers keep to that many.
    std::vector<p2p::PeerInfo> connected, later;
    for (size_t i = 0; i < work->peers.size(); ++i) {
      (members[i] && node->isConnected(work->peers[i].id) ? connected : later).push_back(std::move(work->peers[i]));
    }
    work->connected = connected.size();
    work->peers = std::move(connected);
    std::move(later.begin(), later.end(), std::back_inserter(work->peers));
    const size_t threads = std::min(work->peers.size(), MAX_PARALLEL_DIALS + work->connected);
    size_t started = 0;
    for (; started < threads; ++started) {
      if (!tasks->spawn(tasks, [this, node, tasks, work] { dialPeers(node, tasks, *work); })) break;
    }
    std::vector<p2p::PeerId> untried;
    size_t reached = 0;
    {
      std::unique_lock lock(work->mutex);
      if (started > 0) {
        work->changed.wait_until(lock, work->deadline, [&] { return work->finished == work->peers.size(); });
      }
      // Threads refused (the node is stopping) or the deadline come: the peers not taken stay for
      // the next pass; those being dialled settle by themselves, within the dial's own limits.
      work->closed = true;
      for (size_t i = work->next; i < work->peers.size(); ++i) untried.push_back(work->peers[i].id);
      work->next = work->peers.size();
      reached = work->reached;
    }
    if (!untried.empty()) {
      {
        LockGuard lock(potentialPeersLock);
        for (const auto& id : untried) {
          if (auto it = potentialPeers.find(id); it != potentialPeers.end()) it->second.dialling = false;
        }
      }
      if (started > 0) {
        log_.log("Sync pass deadline of", formatDuration(options_.passDeadline), "reached,", untried.size(),
                 "peers left for the next pass");
      }
    }
    if (passOn && !work->peers.empty() && reached == 0 && untried.empty()) {
      // The peer it was to be passed on to is gone (and with it its entry) or refused our stream
      // (and is marked so).
      log_.log("All sync connections attempted, took", watch.elapsed());
      return true;
    }
  }
  log_.log("All sync connections attempted, took", watch.elapsed());
  return false;
}

void PeerNode::dialPeers(const std::shared_ptr<p2p::Host>& node, const std::shared_ptr<Tasks>& tasks, PassWork& work) {
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard lock(work.mutex);
      if (work.closed || work.next == work.peers.size() || Clock::now() >= work.deadline) return;
      // Past the members over open connections, the others take the peers left.
      if (work.next >= work.connected && work.dialling >= MAX_PARALLEL_DIALS) return;
      index = work.next++;
      ++work.dialling;
    }
    const p2p::PeerInfo& info = work.peers[index];
    Status connected = node->connect(info, std::min(work.deadline, Clock::now() + options_.connectDeadline));
    Result<std::shared_ptr<p2p::Stream>> stream = fail("Not connected.");
    // Its negotiation has the host's own limit, at most streamOpenDeadline.
    if (connected) stream = node->newStream(info.id, std::string(PROTOCOL_V1));
    if (stream && options_.streamOpenedForTesting) options_.streamOpenedForTesting(info.id);
    bool reached = settleDial(info.id, connected, std::move(stream), tasks, work.version);
    {
      std::lock_guard lock(work.mutex);
      --work.dialling;
      ++work.finished;
      if (reached) ++work.reached;
    }
    work.changed.notify_all();
  }
}

bool PeerNode::settleDial(const p2p::PeerId& peer, const Status& connected,
                          Result<std::shared_ptr<p2p::Stream>> stream, const std::shared_ptr<Tasks>& tasks,
                          const std::string& version) {
  bool claimed = false;
  bool busy = false;
  bool kept = false;
  {
    LockGuard lock(potentialPeersLock);
    auto it = potentialPeers.find(peer);
    if (it != potentialPeers.end()) {
      PotentialPeer& entry = it->second;
      entry.dialling = false;
      if (connected) {
        entry.failedDials = 0;
        entry.takenBack = false;
      }
      if (!connected) {
        // Unless an exchange the peer opened meanwhile shows it is there after all.
        kept = entry.dispatchOpen || (entry.authenticated && ++entry.failedDials < MAX_FAILED_DIALS);
        if (kept) {
          entry.failedAt = version;
        } else {
          rememberDroppedLocked(entry, version);
          potentialPeers.erase(it);
        }
      } else if (!stream) {
        entry.failedAt = version;
      } else {
        busy = entry.dispatchOpen;
        claimed = !busy;
        entry.dispatchOpen = true;
        // The peer's own exchange runs instead, and may have compared versions before our change.
        if (busy) entry.passSkipped = true;
      }
    }
  }
  if (!connected) {
    log_.log("Attempt to connect to", peer.toString(), kept ? "failed:" : "failed (removing):", connected.error());
    return false;
  }
  if (!stream) {
    log_.log("Failed to establish a stream with", peer.toString(), "errored:", stream.error());
    return false;
  }
  if (busy) {
    (*stream)->reset();
    log_.log("Skipping protocol initiation with", peer.toString(), "as one already exists");
    return true;
  }
  auto holder = std::make_shared<std::shared_ptr<p2p::Stream>>(std::move(*stream));
  // An entry gone meanwhile (made room for) is dispatched as any stream is.
  bool started = tasks->spawn(tasks, [this, holder, claimed] {
    if (claimed) {
      runExchange(*holder, true, std::nullopt);
    } else {
      dispatchStream(std::move(*holder));
    }
  });
  if (!started) {
    (*holder)->reset();
    if (claimed) {
      LockGuard lock(potentialPeersLock);
      if (auto it = potentialPeers.find(peer); it != potentialPeers.end()) it->second.dispatchOpen = false;
    }
  }
  return started;
}

void PeerNode::dispatchStream(std::shared_ptr<p2p::Stream> stream) {
  bool iAmTheCaptain = false;
  switch (stream->direction()) {
    case p2p::Direction::Outbound:
      iAmTheCaptain = true;
      break;
    case p2p::Direction::Inbound:
      iAmTheCaptain = false;
      break;
    default:
      std::fputs("Unknown stream direction... How?\n", stderr);
      std::abort();
  }
  const p2p::PeerId peer = stream->remotePeer();
  const std::string peerText = peer.toString();
  bool known = false;
  {
    LockGuard lock(potentialPeersLock);
    known = potentialPeers.count(peer) > 0;
  }
  // The addresses of the entry the peer gets if it proves itself, from its identify record (its
  // connection's remote address is an outgoing port that nobody listens on). Asked outside the lock.
  std::optional<std::vector<p2p::Multiaddr>> addrs;
  if (!known) {
    addrs.emplace();
    if (auto node = host()) {
      if (auto identified = node->identify(peer)) *addrs = diallableOnly(identified->listenAddrs);
    }
  }
  bool skip = false;
  {
    LockGuard lock(potentialPeersLock);
    auto it = potentialPeers.find(peer);
    if (it != potentialPeers.end()) {
      addrs.reset();
      if (it->second.dispatchOpen) {
        skip = true;
        if (!iAmTheCaptain) it->second.streamSkipped = true;
      } else {
        it->second.dispatchOpen = true;
      }
    } else if (!addrs) {
      // Known a moment ago and made room for since: as any unknown peer, without its addresses.
      addrs.emplace();
      skip = !unlistedOpen.insert(peer).second;
    } else {
      skip = !unlistedOpen.insert(peer).second;
    }
  }
  if (skip) {
    P2pByteStream(stream).close();
    log_.log("Skipping protocol initiation with", peerText, "as one already exists");
    return;
  }
  runExchange(stream, iAmTheCaptain, std::move(addrs));
}

void PeerNode::runExchange(const std::shared_ptr<p2p::Stream>& stream, bool iAmTheCaptain,
                           std::optional<std::vector<p2p::Multiaddr>> addrs) {
  const p2p::PeerId peer = stream->remotePeer();
  const std::string peerText = peer.toString();
  P2pByteStream other(stream);
  // Clears the peer's mark, wherever it is; `entry` then acts on its entry, if it has one.
  auto unmark = [&](const std::function<void(PotentialPeer&)>& entry) {
    // Closed before the mark goes, so no second exchange with the peer overlaps this one; closed
    // outside the lock, as closing sends on the connection.
    other.close();
    LockGuard lock(potentialPeersLock);
    if (auto it = potentialPeers.find(peer); it != potentialPeers.end()) {
      it->second.dispatchOpen = false;
      if (entry) entry(it->second);
    } else {
      unlistedOpen.erase(peer);
    }
  };
  if (!waitForLedgerRead(peerText)) {
    unmark([](PotentialPeer& entry) {
      // The pass at the read's end reaches the peer anyway.
      entry.passSkipped = entry.streamSkipped = false;
      entry.followUps = 0;
    });
    if (addrs && !addrs->empty()) {
      // Without an entry, the pass at the read's end reaches the peer only if told of it.
      LockGuard lock(potentialPeersLock);
      if (!potentialPeers.count(peer) && refusedWhileReading.size() < MAX_PARALLEL_DIALS) {
        refusedWhileReading.push_back(p2p::PeerInfo{peer, *addrs});
      }
    }
    log_.log("Refusing protocol initiation with", peerText, "as the ledger file is still being read");
    return;
  }
  // The table takes the peer once it has proved a key of the collection, so peers that only know
  // how to open a stream cannot fill it.
  auto authenticated = [&](const std::string&) {
    bool added = false;
    bool full = false;
    {
      LockGuard lock(potentialPeersLock);
      if (auto it = potentialPeers.find(peer); it != potentialPeers.end()) {
        it->second.authenticated = true;
        it->second.lastHeard = Clock::now();
      } else if (unlistedOpen.count(peer)) {
        if (makeRoomLocked()) {
          unlistedOpen.erase(peer);
          PotentialPeer entry = newEntry(p2p::PeerInfo{peer, addrs.value_or(std::vector<p2p::Multiaddr>{})});
          entry.dispatchOpen = true;
          entry.authenticated = true;
          // Removed after a failed dial, a peer discovery reported is one the others heard too.
          if (auto dropped = droppedPeers.find(peer); dropped != droppedPeers.end()) {
            entry.info = std::move(dropped->second.info);
            droppedPeers.erase(dropped);
          } else {
            entry.unannounced = true;
          }
          potentialPeers.emplace(peer, std::move(entry));
          added = true;
        } else {
          full = true;
        }
      }
    }
    if (added) log_.log("Added", peerText, "from the connection of its stream");
    if (full) log_.log("Peer table full, not adding", peerText);
  };
  // The connection manager must not cut a running exchange.
  p2p::Host::Protection keep;
  if (auto node = host()) keep = node->protectWhile(peer, "/varbo/1");
  log_.log("Initiating protocol v1 with", peerText);
  Stopwatch watch;
  BufferedStream buffered(other, options_.idleLimit, STREAM_BUFFER_SIZE);
  ExchangeLedger ledger(
      ledgerBinding_, [this] { receiptStarted(); },
      [this, &peer](const std::string& before, const std::string& after) { receiptEnded(before, after, peer); });
  SyncProtocol protocol(settings_, ledger, protocolLog_, limits_);
  Status result = protocol.runProtocolV1(buffered, iAmTheCaptain, authenticated);
  if (!result) {
    log_.log("After", watch.elapsed(), "sync with", peerText, "failed with error:", result.error());
  } else {
    log_.log("After", watch.elapsed(), "sync with", peerText, "finished successfully");
  }
  if (options_.exchangeEndedForTesting) options_.exchangeEndedForTesting(peer);
  bool passSkipped = false;
  bool streamSkipped = false;
  int followUps = 0;
  bool listed = false;
  unmark([&](PotentialPeer& entry) {
    listed = true;
    entry.lastSync = std::chrono::system_clock::now();
    entry.lastError = result ? std::string() : result.error().text();
    if (result) entry.lastVersion = ledger.lastVersion();
    entry.failedAt = result ? std::string() : ledger.lastVersion();
    passSkipped = std::exchange(entry.passSkipped, false);
    streamSkipped = std::exchange(entry.streamSkipped, false);
    followUps = entry.followUps;
  });
  if (result) {
    LockGuard lock(potentialPeersLock);
    lastSuccessfulSync_ = std::chrono::system_clock::now();
  }
  // Read after the mark is gone: a change announced later finds the peer idle and reaches it by
  // its own pass; one announced before has already moved the version.
  bool moved = passSkipped && ledgerBinding_.currentTransactionVersion() != ledger.lastVersion();
  // A failed exchange we did not open gets a pass of our own too: when both sides dialled at once,
  // each may have dropped its own stream for the other's and then lost that one as well, and
  // neither would try again.
  bool again = (moved || streamSkipped || (!result && !iAmTheCaptain)) && followUps < MAX_FOLLOW_UPS;
  {
    LockGuard lock(potentialPeersLock);
    if (auto it = potentialPeers.find(peer); it != potentialPeers.end()) {
      if (again) {
        ++it->second.followUps;
      } else if (result) {
        it->second.followUps = 0;
      }
    }
  }
  if (again) {
    // The peer may still be closing its side of this exchange, or of the one it tried to open,
    // and would refuse a stream opened at once; a random pause lets one side go first.
    followUp(peer, streamSkipped || !result);
  } else if (!result && iAmTheCaptain) {
    retryAfterFailure();
  }
  // We hold more than the peer agreed on (it came in meanwhile, from elsewhere), or the exchange
  // with a peer of the table failed: it goes on to the next peer lacking it, which may be this one.
  if (result ? ledgerBinding_.currentTransactionVersion() != ledger.lastVersion() : listed) {
    syncPass(PassReason::PassOn);
  }
}

void PeerNode::followUp(const p2p::PeerId& peer, bool pause) {
  std::shared_ptr<Tasks> tasks = currentTasks();
  if (!tasks) return;
  milliseconds wait{0};
  if (pause) {
    thread_local std::minstd_rand random(std::random_device{}());
    wait = milliseconds(std::uniform_int_distribution<int64_t>(0, options_.retryPause.count())(random));
  }
  tasks->spawn(tasks, [this, peer, wait] {
    std::this_thread::sleep_for(wait);
    syncPass(PassReason::CatchUp, peer);
  });
}

void PeerNode::holdExchangesUntilLedgerRead() {
  std::lock_guard lock(ledgerGateMutex_);
  ledgerReadPending_ = true;
}

void PeerNode::ledgerReadEnded() {
  bool refused = false;
  {
    std::lock_guard lock(ledgerGateMutex_);
    if (!ledgerReadPending_) return;
    ledgerReadPending_ = false;
    refused = std::exchange(refusedBeforeRead_, false);
  }
  ledgerGateChanged_.notify_all();
  if (!refused) return;
  {
    // The peers refused may still be closing their side of the refused exchange, and refuse ours.
    std::lock_guard lock(catchUpMutex_);
    retriesAfterRead_ = MAX_CATCH_UP_RETRIES;
  }
  requestPasses(catchUp_, PassReason::CatchUp);
}

bool PeerNode::waitForLedgerRead(const std::string& peerText) {
  std::unique_lock lock(ledgerGateMutex_);
  if (!ledgerReadPending_) return true;
  lock.unlock();
  log_.log("Waiting for the ledger file to be read before syncing with", peerText);
  lock.lock();
  ledgerGateChanged_.wait_for(lock, options_.ledgerReadWait, [&] { return !ledgerReadPending_ || gateClosing_; });
  if (!ledgerReadPending_) return true;
  refusedBeforeRead_ = true;
  return false;
}

std::vector<std::string> PeerNode::listenAddresses() const {
  std::vector<std::string> out;
  if (auto node = host()) {
    for (const auto& addr : node->listenAddrs()) out.push_back(addr.toString());
  }
  return out;
}

std::string PeerNode::peerIdText() const {
  auto node = host();
  return node ? node->peerId().toString() : std::string();
}

std::vector<std::string> PeerNode::dialAddresses() const {
  std::vector<std::string> out;
  if (auto node = host()) {
    for (const auto& addr : node->listenAddrs()) out.push_back(addr.withPeerId(node->peerId()).toString());
  }
  return out;
}

std::unordered_map<p2p::PeerId, PotentialPeer> PeerNode::potentialPeersSnapshot() const {
  LockGuard lock(potentialPeersLock);
  return potentialPeers;
}

std::vector<PeerSyncStatus> PeerNode::peerSyncStatuses() const {
  LockGuard lock(potentialPeersLock);
  std::vector<PeerSyncStatus> out;
  out.reserve(potentialPeers.size());
  for (const auto& [id, peer] : potentialPeers) {
    out.push_back({id.toString(), peer.lastSync, peer.lastError, peer.dispatchOpen});
  }
  return out;
}

SyncOverview PeerNode::syncOverview() const {
  // Discovery and dispatches hold the table for moments only; a pass holds it through its dials.
  for (int i = 0; i <= OVERVIEW_TRIES; ++i) {
    if (potentialPeersLock.try_lock()) {
      SyncOverview overview = overviewLocked();
      potentialPeersLock.unlock();
      return overview;
    }
    if (i < OVERVIEW_TRIES) std::this_thread::sleep_for(milliseconds(1));
  }
  LockGuard lock(overviewLock_);
  SyncOverview held = lastOverview_;
  held.passRunning = true;
  return held;
}

SyncOverview PeerNode::overviewLocked() const {
  SyncOverview overview;
  overview.lastSuccess = lastSuccessfulSync_;
  overview.peers.reserve(potentialPeers.size());
  for (const auto& [id, peer] : potentialPeers) {
    overview.peers.push_back({id.toString(), peer.lastSync, peer.lastError, peer.dispatchOpen});
  }
  LockGuard lock(overviewLock_);
  lastOverview_ = overview;
  return overview;
}

bool PeerNode::waitForIdle(milliseconds timeout) {
  std::shared_ptr<Tasks> tasks = currentTasks();
  return !tasks || tasks->waitIdle(Clock::now() + timeout);
}

Status PeerNode::stopNetworking() {
  std::shared_ptr<p2p::Host> node;
  std::unique_ptr<mdns::MdnsService> discovery;
  std::shared_ptr<Tasks> tasks;
  {
    std::lock_guard lock(nodeMutex_);
    node = std::move(networkNode_);
    discovery = std::move(discovery_);
    tasks = std::move(tasks_);
  }
  if (!node) return {};
  {
    std::lock_guard lock(ledgerGateMutex_);
    gateClosing_ = true;
  }
  ledgerGateChanged_.notify_all();
  // The goodbye tells the others at once that our addresses are gone.
  if (discovery) discovery->stop();
  Status closed = node->close();
  // Dispatches and dial attempts end once their streams and connections are gone.
  if (tasks) tasks->closeAndWait();
  log_.log("Closed all");
  return closed;
}

}  // namespace varbo
