#pragma once
// The discovery protocol without sockets or threads: what to send when, what to answer, and which
// peers a received packet reveals. The caller supplies the time and the packets, so the schedule and
// every reply can be driven by a manual clock in tests. Not thread-safe: one thread (the service's
// I/O thread) owns an engine.
//
// We speak two shapes at once so that libp2p peers of both kinds find us and are found:
// - the DNS-SD shape: service "<tag>.local.", instance "<label>.<tag>.local.", host "<label>.local.",
//   PTR/SRV/TXT living 3200 s and A/AAAA 120 s, three probes and two announcements at start, a
//   goodbye at stop, browsing at 0 s, 4 s and then 1.5 to 2.5 times the previous interval up to 60 s;
// - the one-label shape: a PTR named "<tag>" pointing at "<label>.<tag>" and one TXT record per
//   address, living 120 s, asked for in a packet of its own.
// Every TXT string is "dnsaddr=<multiaddr>/p2p/<our peer id>".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "p2p/mdns/addresses.h"
#include "p2p/mdns/dns_message.h"

namespace varbo::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t MDNS_PORT = 5353;
constexpr uint32_t SERVICE_TTL = 3200;  // PTR, SRV, TXT of the DNS-SD shape
constexpr uint32_t ADDRESS_TTL = 120;   // A, AAAA
constexpr uint32_t ONE_LABEL_TTL = 120;  // both records of the one-label shape
constexpr seconds FIRST_BROWSE_INTERVAL{4};
constexpr seconds MAX_BROWSE_INTERVAL{60};
// Forged announcements must not grow memory without bound; a household network has a few peers.
// When full, the peer heard from least recently gives way, so a flood cannot lock out live peers
// (they answer every browse and are heard from again at once).
constexpr size_t MAX_KNOWN_PEERS = 256;
// Peers one sender may make known at a time: a single machine rarely runs more than a few nodes,
// and one that announces thousands of forged peers must not crowd out the real ones. Further peers
// from that sender are ignored until some of its peers expire.
constexpr size_t MAX_PEERS_PER_SENDER = 8;
// An instance that said goodbye is gone for good (every start draws a new label), but its packets on
// the other address family can still be on their way: they are not news of it for this long.
constexpr seconds DEPARTED_HOLD{10};
// Goodbyes held at once; beyond this, forged ones push out the oldest.
constexpr size_t MAX_DEPARTED = 64;
// Answers to multicast queries go out at most once a second per shape and address family, so a
// stream of queries cannot turn us into a packet amplifier.
constexpr milliseconds MIN_ANSWER_INTERVAL{1000};
constexpr size_t MIN_LABEL_LENGTH = 32;
constexpr size_t MAX_LABEL_LENGTH_RANDOM = 63;

enum class Family { V4, V6 };

struct Outgoing {
  std::vector<uint8_t> bytes;
  std::optional<asio::ip::udp::endpoint> unicastTo;  // set: to this endpoint only; else multicast
  std::optional<Family> family;                      // multicast on this family only; else on both
};

struct FoundPeer {
  std::string peerId;
  std::vector<std::string> addrs;  // multiaddr texts without their /p2p/ part, all diallable (isDiallable)
  bool operator==(const FoundPeer&) const = default;
};

struct EngineConfig {
  std::string serviceTag = "/varbo/1";
  std::string peerId;                    // our own, as text
  std::vector<std::string> listenAddrs;  // ours; /ip4/0.0.0.0 and /ip6/:: expand to interface addresses
};

class DiscoveryEngine {
 public:
  // `seed` drives the instance label and the random parts of the schedule.
  DiscoveryEngine(EngineConfig config, uint64_t seed);

  // The host's interfaces: used to expand wildcard listen addresses and to judge announced addresses.
  void setInterfaces(std::vector<InterfaceAddress> interfaces);

  // Plans the probes, announcements and browses from `now`; nothing is sent until poll().
  void start(TimePoint now);
  // Returns what is due at `now` and forgets expired peers.
  std::vector<Outgoing> poll(TimePoint now);
  // When poll() next has something to do.
  TimePoint nextWakeup() const;

  struct Outcome {
    std::vector<Outgoing> replies;
    std::vector<FoundPeer> found;  // new peers, each reported once until it expires or says goodbye
  };
  // One datagram from `from`. Undecodable, self-sent and unrelated packets yield nothing, and so do
  // packets from senders off our links (see isOnLink).
  Outcome receive(std::span<const uint8_t> bytes, const asio::ip::udp::endpoint& from, TimePoint now);

  // Our records with TTL 0, in both shapes.
  std::vector<Outgoing> goodbye() const;

  const std::string& instanceLabel() const { return label_; }
  size_t knownPeerCount() const { return known_.size(); }
  // Our multiaddrs as announced, each ending in /p2p/<our peer id>.
  std::vector<std::string> announcedAddrs() const;

  // The messages themselves, for tests and the fuzz corpus.
  DnsMessage serviceQuery() const;   // PTR <tag>.local.
  DnsMessage oneLabelQuery() const;  // PTR <tag>
  DnsMessage probe() const;
  DnsMessage announcement(bool goodbye) const;      // the instance records, all in the answer section
  DnsMessage serviceAnswer() const;                 // PTR in answers, SRV/TXT/A/AAAA in additionals
  DnsMessage serviceTypesAnswer() const;            // _services._dns-sd._udp.local. -> service
  DnsMessage oneLabelAnswer(bool goodbye) const;    // PTR then one TXT per address

  DnsName serviceName() const;
  DnsName instanceName() const;
  DnsName hostName() const;
  DnsName oneLabelServiceName() const;
  DnsName oneLabelInstanceName() const;

 private:
  struct Known {
    std::string label;
    TimePoint expiry;
    TimePoint lastSeen;
    asio::ip::address sender;
  };
  struct Answered {
    std::optional<TimePoint> v4, v6;
  };

  void expire(TimePoint now);
  std::vector<std::string> txtStrings() const;
  std::vector<DnsRecord> instanceRecords(bool cacheFlush, uint32_t ttlScale) const;
  std::vector<DnsRecord> addressRecords(bool cacheFlush, uint32_t ttlScale) const;
  // `overLoopback`: the packet came from this computer, whose loopback addresses may then be dialled.
  void collectPeers(const DnsMessage& message, const asio::ip::address& sender, TimePoint now, Outcome& outcome);
  void answerQuery(const DnsMessage& message, const asio::ip::udp::endpoint& from, TimePoint now, Outcome& outcome);
  bool mayAnswer(Answered& answered, Family family, TimePoint now);
  std::vector<Outgoing> toAll(const DnsMessage& message) const;

  EngineConfig config_;
  std::mt19937_64 random_;
  std::string label_;
  std::vector<InterfaceAddress> interfaces_;
  std::vector<std::string> addrs_;  // expanded, without /p2p/

  bool started_ = false;
  std::vector<TimePoint> probesAt_;
  std::vector<TimePoint> announcementsAt_;
  TimePoint nextBrowse_{};
  Clock::duration browseInterval_{};

  std::map<std::string, Known> known_;  // by peer ID
  std::map<std::string, TimePoint> departed_;  // instance label -> until when its goodbye holds
  Answered serviceAnswered_, instanceAnswered_, typesAnswered_, oneLabelAnswered_;
};

}  // namespace varbo::mdns
