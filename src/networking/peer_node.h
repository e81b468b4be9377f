#pragma once
// The peer node: one libp2p host per run, multicast-DNS discovery of the other computers of the
// collection, the table of peers found, and the sync passes and dispatches that run one sync
// exchange per stream. At most one exchange per peer runs at a time, in either direction; the side
// that opened the stream is the captain.
//
// Threads: initNetworking and stopNetworking on the main thread (once each, in that order);
// updateNetworking on the change handlers' threads (passes may overlap; a peer that one pass is
// dialling is left to it by the others); HandlePeerFound on discovery's notification threads;
// dispatchStream on a thread per exchange; a pass's dials on threads of their own: one per member
// over an open connection, and up to MAX_PARALLEL_DIALS for the others. Every other method may be called from any thread.
// potentialPeersLock is taken with nothing else held but loggers' locks, and never across a network
// wait (a dial, a stream's opening, a read or a write); the ledger is never touched under it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "networking/peer_tasks.h"
#include "networking/sync_status.h"
#include "p2p/host.h"
#include "protocol/ledger_binding.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "settings/xdg.h"
#include "transactions/ledger.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/subsystem_change.h"

namespace varbo {

namespace mdns {
class MdnsService;
}

// The multicast-DNS service name under which computers announce and look for each other.
inline constexpr std::string_view DISCOVERY_SERVICE_NAME = "/varbo/1";

// Passes that failed exchanges may add in the catch-up window after start.
inline constexpr int MAX_CATCH_UP_RETRIES = 3;

// Passes of its own that a peer may get in a row after exchanges that missed a change (see
// PotentialPeer); two computers that keep missing each other stop there until the next change.
inline constexpr int MAX_FOLLOW_UPS = 3;

// A change made here goes to every peer. A change received goes on only to the first peer after
// this computer in the order of peer IDs that is not known to hold it (the sender, and peers that
// agreed on our version, are passed over), and to the peers discovery never reported, which the
// others may not know: every computer passes it to a different one, so one change costs about two
// exchanges per computer rather than one per pair of computers. The same walk runs again whenever
// the chosen peer cannot be reached or its exchange fails (it is passed over until our version
// moves), when an exchange ends with us holding more than the two agreed on, and when a peer is
// found after the passes at start: a computer busy or missing when the change went round gets it
// from the one before it. A peer that a failed dial removed keeps its place in the walk (see
// MAX_DROPPED_PEERS), so the one before it still dials it, and a change made here goes to it too.
// How long a pass for a change waits for exchanges that are evaluating what they received, to
// learn whether the change came from one of them; past it, the pass goes to every peer.
inline constexpr std::chrono::milliseconds RECEIPT_WAIT{1000};

// Dials in a row that may fail to connect to a member before its entry is removed.
inline constexpr int MAX_FAILED_DIALS = 3;

// Peers that discovery reported and a failed dial removed, remembered at most: discovery reports a
// peer only once, and a computer too busy to answer at start would otherwise come back only through
// its own stream, as a peer the others may not know (see PotentialPeer::unannounced).
inline constexpr size_t MAX_DROPPED_PEERS = 128;

// Entries the table holds at most. Far above any household's computers, it keeps peers that forge
// fresh IDs from growing the table; when it is full, a new peer takes the place of the idle entry
// least recently heard from among those that never proved a key of the collection (forged or
// stale announcements), and only when there is none, of the member least recently heard from.
inline constexpr size_t MAX_POTENTIAL_PEERS = 1024;

// How long one sync pass may take, the dials and stream openings of all its peers together. Peers
// not dialled by then are left for the next pass; members already met are dialled first.
inline constexpr std::chrono::milliseconds SYNC_PASS_DEADLINE = std::chrono::seconds(30);
// Peers a pass dials at once beside the members it reaches over open connections: enough for a
// household's computers in one round, few enough that forged peers with many stalling addresses
// cannot make a pass spawn threads without end.
inline constexpr size_t MAX_PARALLEL_DIALS = 8;

struct NetworkingOptions {
  // TCP on every interface, as every peer of ours dials; QUIC and WebSocket listeners are asked for
  // by address (VARBO_LISTEN), while dialling speaks all three.
  std::vector<std::string> listenAddrs{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"};
  // Certificate authorities that peers dialled over TLS WebSocket must chain to; the system's when empty.
  std::string caFile;
  // Multicast-DNS discovery on every interface that is up. Off for tests outside a network namespace.
  bool discovery = true;
  // Peers added to the table at start, and again at each pass when a failed connection removed
  // them: multiaddrs ending in /p2p/<peer id>. For networks without multicast and for tests.
  std::vector<std::string> peers;
  // Circuit relays to keep a reservation on (multiaddrs ending in /p2p/<relay id>), so that peers
  // beyond this network can reach us at "<relay addr>/p2p-circuit/p2p/<our id>".
  std::vector<std::string> relays;
  // How long a pass waits for the connection to one peer (however many addresses it has), and then
  // for its stream, within the pass's own deadline.
  std::chrono::milliseconds connectDeadline{10000};
  std::chrono::milliseconds streamOpenDeadline{10000};
  std::chrono::milliseconds passDeadline = SYNC_PASS_DEADLINE;
  // For this long after start, a peer that discovery finds after a pass has run gets a pass of its
  // own: a pass at start (the ledger read) comes before discovery has heard anyone, and would leave
  // the changes made while this computer was off, or by a command, unsent until the next change
  // anywhere. Discovery asks at 0 s, 4 s and 10 to 14 s, so the window spans its first three rounds.
  std::chrono::milliseconds catchUpWindow{15000};
  // Within that window, an exchange this side drove that failed is tried again by a further pass
  // after a random pause of up to this long, at most MAX_CATCH_UP_RETRIES times: when two computers
  // pass towards each other at once, each may keep its own stream and close the other's, and both
  // exchanges fail; the random pause lets one of them go first the next time.
  std::chrono::milliseconds retryPause{1000};
  // An exchange in which no byte moves this long ends (the protocol's IDLE_LIMIT unless a test
  // lowers it).
  std::chrono::milliseconds idleLimit = IDLE_LIMIT;
  // While the ledger file's read at start runs (holdExchangesUntilLedgerRead), an exchange waits
  // this long for it before it is refused; the end of the read then starts a pass.
  std::chrono::milliseconds ledgerReadWait{5000};
  // Called on the dispatch thread when an exchange has ended, before its peer is marked idle
  // again. For tests that need an exchange held at its end.
  std::function<void(const p2p::PeerId&)> exchangeEndedForTesting;
  // Called on a pass's dialling thread once a peer's stream is open, before its exchange starts.
  // For tests that hold dials.
  std::function<void(const p2p::PeerId&)> streamOpenedForTesting;

  // The defaults, changed by the environment: VARBO_MDNS=off turns discovery off, VARBO_LISTEN
  // (comma- or space-separated multiaddrs) replaces the listen addresses, VARBO_PEERS
  // (comma- or space-separated multiaddrs with /p2p/ IDs) adds peers, VARBO_RELAYS (the same form)
  // names relays to reserve on. A malformed value is an error.
  [[nodiscard]] static Result<NetworkingOptions> fromEnvironment(const EnvLookup& env);
};

// One peer found by discovery (or made from an inbound stream's connection once the peer proved a
// key of the collection).
struct PotentialPeer {
  p2p::PeerInfo info;
  bool dispatchOpen = false;
  // When discovery last reported the peer or it last proved a key of the collection, and whether it
  // ever did: what decides which entry gives way when the table is full.
  std::chrono::steady_clock::time_point lastHeard{};
  bool authenticated = false;
  // A pass is connecting to the peer or opening its stream (without holding the table's lock).
  bool dialling = false;
  // When the last exchange with this peer ended, and its error (empty when it succeeded).
  std::optional<std::chrono::system_clock::time_point> lastSync{};
  std::string lastError{};
  // The version both sides agreed on at the end of the last exchange that ended well (empty before
  // one): the peer holds at least that much, so a pass while ours is the same has nothing to bring it.
  std::string lastVersion{};
  // Our version when its connection, stream or exchange last failed (empty once one succeeds):
  // passing a change on skips it for the next peer until our version moves.
  std::string failedAt{};
  // Dials in a row that could not connect. A member stays until MAX_FAILED_DIALS of them (a busy
  // computer may miss a dial's deadline, and discovery reports a peer only once); others go at the
  // first.
  int failedDials = 0;
  // While an exchange with the peer ran, a pass skipped it (the ledger may have changed after the
  // two sides last compared versions), or the peer's own stream was refused (the peer may have
  // had something new). Either can leave a change unsent until the next one; the end of the
  // exchange then gives the peer a pass of its own.
  bool passSkipped = false;
  bool streamSkipped = false;
  // Such passes in a row since the last exchange that needed none.
  int followUps = 0;
  // Known here from a stream's connection or the configuration, never reported by discovery: the
  // other computers may not know the peer, so what we hold is passed on to it too.
  bool unannounced = false;
  // A pass took the peer back from the dropped peers to dial it again: if that dial fails too, the
  // peer is forgotten (a computer switched off would otherwise hold up the ring at every change).
  bool takenBack = false;
};

// A peer that discovery reported and a failed dial removed from the table.
struct DroppedPeer {
  p2p::PeerInfo info;  // as discovery reported it
  bool authenticated = false;
  std::string failedAt;  // our version then: dialled again only once it has moved
  uint64_t droppedAs = 0;  // the order of the drops, to forget the oldest first
};

class PeerNode {
 public:
  // Everything must outlive the node. The loggers are the networking and the protocol logger.
  PeerNode(const Settings& settings, Ledger& ledger, Logger& networkingLogger, Logger& protocolLogger,
           ProtocolLimits limits = {});
  // stopNetworking() when still running.
  ~PeerNode();
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  // Creates the table, the host and its stream handler for "/varbo/1", adds the configured peers
  // and starts discovery. An error (an address that does not parse or bind, discovery that cannot
  // start) leaves the node stopped.
  [[nodiscard]] Status initNetworking(NetworkingOptions options = {}) EXCLUDES(potentialPeersLock);
  // On SCBootstrapped or SCTransactions, one sync pass; every other change is ignored. Returns when
  // the pass has tried every idle peer (it does not wait for the exchanges it starts).
  void updateNetworking(SubsystemChange change) EXCLUDES(potentialPeersLock);
  // Closes the host (every connection and stream) and waits for the node's threads. Idempotent.
  [[nodiscard]] Status stopNetworking() EXCLUDES(potentialPeersLock);

  // Before initNetworking, when the ledger file is to be read at start: until ledgerReadEnded, no
  // exchange runs (a peer's transactions evaluated into the still empty ledger would make the next
  // write replace the file before it was read). Exchanges wait for the read, up to
  // ledgerReadWait, and are refused after it with a log line.
  void holdExchangesUntilLedgerRead();
  // The read at start has ended: exchanges go ahead, and a pass reaches the peers refused meanwhile.
  void ledgerReadEnded();

  // The discovery callback: adds the peer unless it is this node or already known.
  void HandlePeerFound(const p2p::PeerInfo& peerInfo) EXCLUDES(potentialPeersLock);
  // Runs one sync exchange on an open stream and closes it; inbound and outbound alike. A peer that
  // is not in the table gets an entry only once it has proved a key of the collection; meanwhile
  // its exchange is guarded all the same.
  void dispatchStream(std::shared_ptr<p2p::Stream> stream) EXCLUDES(potentialPeersLock);

  // The addresses the host listens on, in their text form (each interface's address for a wildcard
  // address); empty when the node is not running.
  std::vector<std::string> listenAddresses() const;
  // This run's peer ID in its text form; empty when the node is not running.
  std::string peerIdText() const;
  // The listen addresses with /p2p/<our peer id>, as another node's `peers` option takes them.
  std::vector<std::string> dialAddresses() const;

  // A copy of the table, for tests and the information page.
  std::unordered_map<p2p::PeerId, PotentialPeer> potentialPeersSnapshot() const EXCLUDES(potentialPeersLock);
  // One entry per peer in the table, in no fixed order. Waits while a sync pass holds the table
  // (its connection attempts included): never call it on the GUI thread.
  std::vector<PeerSyncStatus> peerSyncStatuses() const EXCLUDES(potentialPeersLock);
  // The table for the status line, without waiting for a pass: while a sync pass holds the table,
  // the copy taken before it, marked as a pass running. Takes up to some 20 ms: not on the GUI thread.
  SyncOverview syncOverview() const EXCLUDES(potentialPeersLock, overviewLock_);
  // Waits until no exchange runs (no entry has dispatchOpen, no dispatch thread is alive). For tests.
  bool waitForIdle(std::chrono::milliseconds timeout);

 private:
  using Tasks = PeerTasks;
  struct PassWork;

  // Why a pass runs: a change of the ledger (updateNetworking), to reach peers found or failed after
  // the change passes of this run (catch-up, retries, the ledger read's end), or to pass what we
  // hold on along the ring (an exchange has ended).
  enum class PassReason { Change, CatchUp, PassOn };
  // One pass over the idle peers whose last agreed version differs from ours, or over `only` alone
  // (whatever its version). A pass for a change received from a peer (its sender counts as holding
  // it), and a PassOn pass, go only to the next peer in the ring that lacks our version and to the
  // unannounced peers that lack it.
  void syncPass(PassReason reason, const std::optional<p2p::PeerId>& only = std::nullopt)
      EXCLUDES(potentialPeersLock);
  // One round of it; true when it is to be passed on again, as the peer chosen could not be reached.
  bool passOnce(PassReason reason, const std::optional<p2p::PeerId>& only) EXCLUDES(potentialPeersLock);
  // An exchange is about to evaluate what it received, and has evaluated it: from `before` to
  // `after`, sent by `from`.
  void receiptStarted();
  void receiptEnded(const std::string& before, const std::string& after, const p2p::PeerId& from);
  // The peer that sent the change that made `version`, when the change came from an exchange and
  // followed the last one accounted for; nothing for a change made here (or mixed with one). Waits
  // (up to RECEIPT_WAIT) for running evaluations of received changes.
  std::optional<p2p::PeerId> senderOf(const std::string& version);
  // Waits (bounded) until the ledger file has been read at start; false when the exchange must be
  // refused.
  bool waitForLedgerRead(const std::string& peerText);
  // A pass for one peer, on a thread of its own, after a random pause of up to retryPause when
  // `pause`.
  void followUp(const p2p::PeerId& peer, bool pause);
  // Passes of one kind asked for, run one after another on a thread of their own.
  struct PassRequests {
    bool requested = false;
    bool running = false;
  };
  // Runs passes for `reason` on a thread of its own until none is asked for; requests while one
  // runs make it run once more, so a peer added during its walk is not missed, and a burst of
  // requests (a flood of announcements) costs one thread.
  void requestPasses(PassRequests& requests, PassReason reason);
  // After a failed exchange that this side drove: a further pass after a random pause, within the
  // catch-up window and its retry budget.
  void retryAfterFailure();
  // A pass's dialling thread: takes the pass's peers one by one until none is left or its deadline.
  void dialPeers(const std::shared_ptr<p2p::Host>& node, const std::shared_ptr<Tasks>& tasks, PassWork& work)
      EXCLUDES(potentialPeersLock);
  // Acts on one dial's outcome: removes the peer, logs, or starts its exchange. True when an
  // exchange with the peer runs (ours, or its own); a stream refused marks it failed at `version`.
  bool settleDial(const p2p::PeerId& peer, const Status& connected, Result<std::shared_ptr<p2p::Stream>> stream,
                  const std::shared_ptr<Tasks>& tasks, const std::string& version) EXCLUDES(potentialPeersLock);
  // The exchange of a stream whose peer is already marked as busy (in the table, or in
  // unlistedOpen when `addrs` is set: the addresses of its entry once it proves itself).
  void runExchange(const std::shared_ptr<p2p::Stream>& stream, bool iAmTheCaptain,
                   std::optional<std::vector<p2p::Multiaddr>> addrs) EXCLUDES(potentialPeersLock);
  void addConfiguredPeersLocked() REQUIRES(potentialPeersLock);
  // The overview of the table, kept for the reads that find the table held.
  SyncOverview overviewLocked() const REQUIRES(potentialPeersLock) EXCLUDES(overviewLock_);
  // Makes room for one more entry if the table is full; false when every entry is busy.
  bool makeRoomLocked() REQUIRES(potentialPeersLock);
  // Keeps what discovery said of a peer a failed dial removes (not one it never reported, nor one
  // already taken back once), forgetting the oldest beyond MAX_DROPPED_PEERS.
  void rememberDroppedLocked(const PotentialPeer& entry, const std::string& version) REQUIRES(potentialPeersLock);
  // A dropped peer's entry again, for one more dial: once our `version` has moved since its dial
  // failed, and not while an exchange it opened runs unlisted. Never at the cost of another entry
  // (a pass's walk points at them). Null when it is not to be dialled now.
  std::pair<const p2p::PeerId*, PotentialPeer*> takeBackLocked(const p2p::PeerId& dropped, const std::string& version)
      REQUIRES(potentialPeersLock);
  std::shared_ptr<p2p::Host> host() const;
  std::shared_ptr<Tasks> currentTasks() const;

  const Settings& settings_;
  Logger& log_;
  Logger& protocolLog_;
  ProtocolLimits limits_;
  LedgerBinding ledgerBinding_;
  NetworkingOptions options_;
  std::vector<p2p::PeerInfo> configuredPeers_;

  mutable std::mutex nodeMutex_;  // guards the two pointers below, never held during network calls
  std::shared_ptr<p2p::Host> networkNode_;
  std::unique_ptr<mdns::MdnsService> discovery_;
  std::shared_ptr<Tasks> tasks_;

  std::mutex catchUpMutex_;
  std::chrono::steady_clock::time_point startedAt_{};
  bool passAnnounced_ = false;
  PassRequests catchUp_;
  PassRequests passOn_;
  int catchUpRetries_ = 0;
  // Retries, at any time, of failed exchanges with peers refused while the ledger file was read.
  int retriesAfterRead_ = 0;

  // Which changes were received, for the passes that follow them.
  std::mutex receiptMutex_;
  std::condition_variable receiptDone_;
  int receiving_ = 0;
  // The version of the last pass for a change, or of the last receipt after it: a receipt that
  // starts elsewhere follows a change made here that its pass has not yet passed on.
  std::string accountedVersion_;
  // The last few versions reached by a receipt alone, with their senders.
  std::deque<std::pair<std::string, p2p::PeerId>> receivedVersions_;

  std::mutex ledgerGateMutex_;
  std::condition_variable ledgerGateChanged_;
  bool ledgerReadPending_ = false;
  bool gateClosing_ = false;
  bool refusedBeforeRead_ = false;

  mutable Mutex potentialPeersLock;
  std::unordered_map<p2p::PeerId, PotentialPeer> potentialPeers GUARDED_BY(potentialPeersLock);
  std::optional<std::chrono::system_clock::time_point> lastSuccessfulSync_ GUARDED_BY(potentialPeersLock);
  // The last overview read with the table free, for the reads that find it held.
  mutable Mutex overviewLock_ ACQUIRED_AFTER(potentialPeersLock);
  mutable SyncOverview lastOverview_ GUARDED_BY(overviewLock_);
  // Peers with a running exchange and no entry in the table (they have not proved themselves yet).
  std::unordered_set<p2p::PeerId> unlistedOpen GUARDED_BY(potentialPeersLock);
  // Peers without an entry whose streams were refused while the ledger file was read, at most
  // MAX_PARALLEL_DIALS: the next pass dials them once, as their entries wait for them to prove
  // themselves.
  std::vector<p2p::PeerInfo> refusedWhileReading GUARDED_BY(potentialPeersLock);
  // Peers discovery reported whose entries a failed dial removed; never one that has an entry (each
  // place that makes an entry drops the peer's record). One that opens a stream again
  // gets its entry back as discovery's. A pass for a change made here dials each once more, and one
  // that passes a change on dials one where it stands in the ring, so that a passing failure does
  // not leave a computer out.
  std::unordered_map<p2p::PeerId, DroppedPeer> droppedPeers GUARDED_BY(potentialPeersLock);
  uint64_t drops_ GUARDED_BY(potentialPeersLock) = 0;
};

}  // namespace varbo
