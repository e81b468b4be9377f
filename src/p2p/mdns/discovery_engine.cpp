/*
 * Decides what to send so that peers on the link find us, and turns received packets into newly
 * found peers; sockets and the clock stay with the caller. After setInterfaces() and start(), the
 * caller alternates poll(), due at nextWakeup(), with receive() for each datagram. Outgoing
 * messages are built afresh from label_ and addrs_, so a change of interfaces shows in the next
 * one built. receive() passes responses to collectPeers(), which keeps known_ and departed_, and
 * queries to answerQuery(), whose replies mayAnswer() limits. Before start() poll() sends nothing
 * and queries go unanswered, but responses are still collected.
 */
#include "p2p/mdns/discovery_engine.h"

#include <algorithm>
#include <set>

namespace varbo::mdns {
namespace {

constexpr std::string_view LABEL_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view DNSADDR_PREFIX = "dnsaddr=";
constexpr uint16_t FALLBACK_SRV_PORT = 4001;  // SRV is required by DNS-SD; peers dial the TXT addresses
// A TXT string has a single length byte. writeRecord() fails the whole message over a longer
// string, so txtStrings() must filter first.
constexpr size_t MAX_TXT_STRING = 255;
constexpr uint32_t ONE_SHOT_TTL = 10;  // what one-shot resolvers may cache of a unicast answer

const DnsName SERVICE_TYPES_NAME = {"_services", "_dns-sd", "_udp", "local"};

DnsRecord record(DnsName name, uint16_t type, uint32_t ttl, RecordData data, bool cacheFlush = false) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cacheFlush = cacheFlush;
  r.data = std::move(data);
  return r;
}

// The message ID keeps its default here; answerQuery() overwrites it with the query's ID.
DnsMessage response() {
  DnsMessage m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  return m;
}

std::optional<uint16_t> tcpPort(std::string_view multiaddr) {
  size_t at = multiaddr.find("/tcp/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = multiaddr.substr(at + 5);
  rest = rest.substr(0, rest.find('/'));
  unsigned value = 0;
  // At most five digits keeps the value at or below 99999, so the sum in the loop cannot overflow
  // before the range check.
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isLinkLocalV6(const asio::ip::address& ip) { return ip.is_v6() && ip.to_v6().is_link_local(); }

}  // namespace

DiscoveryEngine::DiscoveryEngine(EngineConfig config, uint64_t seed) : config_(std::move(config)), random_(seed) {
  // Yields 32 to 63 characters (63 - 32 + 1 = 32 possible lengths); 63 is the longest label DNS
  // can carry. The same seed gives the same label.
  size_t length = MIN_LABEL_LENGTH + random_() % (MAX_LABEL_LENGTH_RANDOM - MIN_LABEL_LENGTH + 1);
  for (size_t i = 0; i < length; ++i) label_ += LABEL_ALPHABET[random_() % LABEL_ALPHABET.size()];
  // Fills addrs_ with the concrete listen addresses at once. Wildcard ones expand to nothing until
  // real interfaces are supplied.
  setInterfaces({});
}

// Rebuilds addrs_ from the configured listen addresses and sends nothing itself. Peers already in
// known_ stay, even if their addresses no longer match an interface.
void DiscoveryEngine::setInterfaces(std::vector<InterfaceAddress> interfaces) {
  interfaces_ = std::move(interfaces);
  // Interfaces other than loopback first, so the first A/AAAA record names an address others can reach.
  std::vector<const InterfaceAddress*> ordered;
  // The pointers refer into interfaces_, which must not change until the expansion below is done.
  for (const auto& i : interfaces_) {
    if (!i.loopback) ordered.push_back(&i);
  }
  for (const auto& i : interfaces_) {
    if (i.loopback) ordered.push_back(&i);
  }
  addrs_.clear();
  // Drops duplicates but keeps the order, on which the choice of A/AAAA record and SRV port
  // depends. A wildcard and an explicit listen address can yield the same text.
  auto add = [&](std::string addr) {
    if (std::find(addrs_.begin(), addrs_.end(), addr) == addrs_.end()) addrs_.push_back(std::move(addr));
  };
  for (const auto& addr : config_.listenAddrs) {
    auto ip = multiaddrIp(addr);
    if (ip && ip->is_unspecified()) {
      for (const auto* i : ordered) {
        // Link-local IPv6 addresses cannot be dialled without a zone, which an /ip6 part cannot carry.
        if (i->address.is_v4() == ip->is_v4() && !isLinkLocalV6(i->address)) add(withIp(addr, i->address));
      }
    } else {
      // Taken as configured, including addresses that do not start with an IP part.
      add(addr);
    }
  }
}

std::vector<std::string> DiscoveryEngine::announcedAddrs() const {
  std::vector<std::string> result;
  for (const auto& addr : addrs_) result.push_back(addr + "/p2p/" + config_.peerId);
  return result;
}

std::vector<std::string> DiscoveryEngine::txtStrings() const {
  std::vector<std::string> result;
  for (const auto& addr : announcedAddrs()) {
    std::string text = std::string(DNSADDR_PREFIX) + addr;
    // An address that does not fit is left out whole, since a cut one would name a wrong peer ID.
    // The prefix takes 8 bytes, so 247 remain for the address with its /p2p/ part.
    if (text.size() <= MAX_TXT_STRING) result.push_back(std::move(text));
  }
  return result;
}

DnsName DiscoveryEngine::serviceName() const { return {config_.serviceTag, "local"}; }
DnsName DiscoveryEngine::instanceName() const { return {label_, config_.serviceTag, "local"}; }
DnsName DiscoveryEngine::hostName() const { return {label_, "local"}; }
DnsName DiscoveryEngine::oneLabelServiceName() const { return {config_.serviceTag}; }
DnsName DiscoveryEngine::oneLabelInstanceName() const { return {label_, config_.serviceTag}; }

// Gives at most one A and one AAAA record, each from the first address of its family in addrs_. A
// ttlScale of 0 turns them into goodbye records.
std::vector<DnsRecord> DiscoveryEngine::addressRecords(bool cacheFlush, uint32_t ttlScale) const {
  std::vector<DnsRecord> result;
  bool haveV4 = false, haveV6 = false;
  for (const auto& addr : addrs_) {
    auto ip = multiaddrIp(addr);
    if (!ip) continue;
    if (ip->is_v4() && !haveV4) {
      haveV4 = true;
      result.push_back(record(hostName(), TYPE_A, ADDRESS_TTL * ttlScale, ip->to_v4().to_bytes(), cacheFlush));
    } else if (ip->is_v6() && !haveV6) {
      haveV6 = true;
      result.push_back(record(hostName(), TYPE_AAAA, ADDRESS_TTL * ttlScale, ip->to_v6().to_bytes(), cacheFlush));
    }
  }
  return result;
}

// SRV has room for one port, so the first address with a TCP port supplies it. All addresses share
// a single TXT record here, unlike in oneLabelAnswer().
std::vector<DnsRecord> DiscoveryEngine::instanceRecords(bool cacheFlush, uint32_t ttlScale) const {
  uint16_t port = FALLBACK_SRV_PORT;
  for (const auto& addr : addrs_) {
    if (auto p = tcpPort(addr)) {
      port = *p;
      break;
    }
  }
  std::vector<DnsRecord> result;
  result.push_back(record(instanceName(), TYPE_SRV, SERVICE_TTL * ttlScale, SrvData{0, 0, port, hostName()}, cacheFlush));
  result.push_back(record(instanceName(), TYPE_TXT, SERVICE_TTL * ttlScale, TxtData{txtStrings()}, cacheFlush));
  return result;
}

DnsMessage DiscoveryEngine::serviceQuery() const {
  DnsMessage m;
  m.questions.push_back({serviceName(), TYPE_PTR, false, CLASS_IN});
  return m;
}

DnsMessage DiscoveryEngine::oneLabelQuery() const {
  DnsMessage m;
  m.questions.push_back({oneLabelServiceName(), TYPE_PTR, false, CLASS_IN});
  return m;
}

DnsMessage DiscoveryEngine::probe() const {
  DnsMessage m;
  m.questions.push_back({instanceName(), TYPE_PTR, false, CLASS_IN});
  // The records we intend to claim go in the authority section, which is also how answerQuery()
  // recognises a probe and leaves it alone. They carry no cache-flush bit because the name is not
  // ours yet.
  m.authorities = instanceRecords(false, 1);
  return m;
}

DnsMessage DiscoveryEngine::announcement(bool goodbye) const {
  uint32_t scale = goodbye ? 0 : 1;
  DnsMessage m = response();
  m.answers = instanceRecords(true, scale);
  // Other peers own PTR records under the same two names, so these go without the cache-flush bit;
  // with it, receivers would drop the other peers' entries.
  m.answers.push_back(record(serviceName(), TYPE_PTR, SERVICE_TTL * scale, instanceName()));
  m.answers.push_back(record(SERVICE_TYPES_NAME, TYPE_PTR, SERVICE_TTL * scale, serviceName()));
  for (auto& r : addressRecords(true, scale)) m.answers.push_back(std::move(r));
  return m;
}

DnsMessage DiscoveryEngine::serviceAnswer() const {
  DnsMessage m = response();
  m.answers.push_back(record(serviceName(), TYPE_PTR, SERVICE_TTL, instanceName()));
  // Sending SRV, TXT and addresses along spares the asker further queries for them.
  m.additionals = instanceRecords(false, 1);
  for (auto& r : addressRecords(false, 1)) m.additionals.push_back(std::move(r));
  return m;
}

DnsMessage DiscoveryEngine::serviceTypesAnswer() const {
  DnsMessage m = response();
  m.answers.push_back(record(SERVICE_TYPES_NAME, TYPE_PTR, SERVICE_TTL, serviceName()));
  return m;
}

DnsMessage DiscoveryEngine::oneLabelAnswer(bool goodbye) const {
  uint32_t ttl = goodbye ? 0 : ONE_LABEL_TTL;
  DnsMessage m = response();
  m.answers.push_back(record(oneLabelServiceName(), TYPE_PTR, ttl, oneLabelInstanceName()));
  for (const auto& text : txtStrings()) {
    m.answers.push_back(record(oneLabelInstanceName(), TYPE_TXT, ttl, TxtData{{text}}));
  }
  return m;
}

// Leaves both the endpoint and the family unset, which means multicast on IPv4 and IPv6.
std::vector<Outgoing> DiscoveryEngine::toAll(const DnsMessage& message) const {
  auto bytes = encodeMessage(message);
  if (!bytes) return {};  // only an address list too long for one packet gets here; nothing to send then
  return {Outgoing{std::move(*bytes), std::nullopt, std::nullopt}};
}

void DiscoveryEngine::start(TimePoint now) {
  started_ = true;
  // The random delay of 0 to 250 ms keeps peers that start together from probing in step. With a
  // draw of 100 ms the probes fall at 100, 350 and 600 ms and the announcements at 850 and 1850
  // ms.
  TimePoint probeStart = now + milliseconds(random_() % 251);
  probesAt_ = {probeStart, probeStart + milliseconds(250), probeStart + milliseconds(500)};
  announcementsAt_ = {probeStart + milliseconds(750), probeStart + milliseconds(1750)};
  nextBrowse_ = now;
  browseInterval_ = FIRST_BROWSE_INTERVAL;
}

std::vector<Outgoing> DiscoveryEngine::poll(TimePoint now) {
  std::vector<Outgoing> out;
  if (!started_) return out;
  expire(now);
  auto append = [&out](std::vector<Outgoing> more) {
    for (auto& o : more) out.push_back(std::move(o));
  };
  // Relies on the times being in ascending order. After a late call every overdue probe goes out
  // at once, still ahead of the announcements.
  while (!probesAt_.empty() && probesAt_.front() <= now) {
    probesAt_.erase(probesAt_.begin());
    append(toAll(probe()));
  }
  while (!announcementsAt_.empty() && announcementsAt_.front() <= now) {
    announcementsAt_.erase(announcementsAt_.begin());
    append(toAll(announcement(false)));
    append(toAll(oneLabelAnswer(false)));
  }
  if (nextBrowse_ <= now) {
    append(toAll(serviceQuery()));
    // One-label peers look only at the first question, so theirs goes in a packet of its own.
    append(toAll(oneLabelQuery()));
    // Counted from the actual time, not the planned one, so a late poll() does not cause a burst
    // of browses. The old interval is used before it grows: the second browse comes 4 s after the
    // first.
    nextBrowse_ = now + browseInterval_;
    auto previous = browseInterval_;
    auto randomPart = Clock::duration(static_cast<Clock::rep>(random_() % static_cast<uint64_t>(previous.count())));
    // After 4 s the next interval is 4 + 2 plus a random part below 4, so from 6 s to just under
    // 10 s. The modulo above needs a nonzero interval, which start() sets.
    browseInterval_ = std::min<Clock::duration>(previous + previous / 2 + randomPart, MAX_BROWSE_INTERVAL);
  }
  return out;
}

// Meaningful only after start(), which sets nextBrowse_. Entries in departed_ are not considered:
// they cause no output and are dropped by whichever expire() comes next.
TimePoint DiscoveryEngine::nextWakeup() const {
  TimePoint next = nextBrowse_;
  if (!probesAt_.empty()) next = std::min(next, probesAt_.front());
  if (!announcementsAt_.empty()) next = std::min(next, announcementsAt_.front());
  for (const auto& [id, known] : known_) next = std::min(next, known.expiry);
  return next;
}

// Leaves the schedule as it is, so a later poll() could announce us again; call it last.
std::vector<Outgoing> DiscoveryEngine::goodbye() const {
  std::vector<Outgoing> out = toAll(announcement(true));
  for (auto& o : toAll(oneLabelAnswer(true))) out.push_back(std::move(o));
  return out;
}

void DiscoveryEngine::expire(TimePoint now) {
  // An entry whose time equals `now` must go. Otherwise a poll() made exactly at nextWakeup()
  // would leave it in place and the same wakeup time would come back at once.
  std::erase_if(known_, [now](const auto& entry) { return entry.second.expiry <= now; });
  std::erase_if(departed_, [now](const auto& entry) { return entry.second <= now; });
}

DiscoveryEngine::Outcome DiscoveryEngine::receive(std::span<const uint8_t> bytes, const asio::ip::udp::endpoint& from,
                                                  TimePoint now) {
  Outcome outcome;
  // Multicast DNS never leaves its link: a packet from elsewhere (routed, or sent unicast to our
  // port from afar) is someone probing us, neither a peer to meet nor an asker to answer.
  if (!isOnLink(from.address(), interfaces_)) return outcome;
  auto message = decodeMessage(bytes);
  if (!message) return outcome;
  expire(now);
  if (message->isResponse()) {
    collectPeers(*message, from.address(), now, outcome);
  } else if (started_) {
    answerQuery(*message, from, now, outcome);
  }
  return outcome;
}

// Looks for PTR records that name an instance in either shape, gathers that instance's TXT
// strings, and then treats it as a goodbye, a refresh or a new peer.
void DiscoveryEngine::collectPeers(const DnsMessage& message, const asio::ip::address& sender, TimePoint now,
                                   Outcome& outcome) {
  const bool overLoopback = sender.is_loopback();
  std::vector<const DnsRecord*> all;
  // The sections are pooled because announcement() carries its TXT records among the answers and
  // serviceAnswer() among the additionals.
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& r : *section) all.push_back(&r);
  }
  const DnsName shapes[] = {serviceName(), oneLabelServiceName()};
  std::set<std::string> seenInstances;
  for (const DnsRecord* ptr : all) {
    if (ptr->type != TYPE_PTR) continue;
    const auto* target = std::get_if<DnsName>(&ptr->data);
    if (target == nullptr) continue;
    const DnsName* shape = nullptr;
    for (const auto& s : shapes) {
      if (sameName(ptr->name, s)) shape = &s;
    }
    // The instance must be one label under the service it was announced for.
    if (shape == nullptr || target->size() != shape->size() + 1 ||
        !sameName(DnsName(target->begin() + 1, target->end()), *shape)) {
      continue;
    }
    const std::string& label = target->front();
    // Our own multicasts can come back to us, hence the label check. The set makes a repeated PTR
    // for the same instance count once.
    if (label == label_ || !seenInstances.insert(nameText(*target)).second) continue;

    uint32_t ttl = ptr->ttl;
    std::vector<std::string> texts;
    for (const DnsRecord* txt : all) {
      if (txt->type != TYPE_TXT || !sameName(txt->name, *target)) continue;
      // The shortest TTL counts, so a single record with TTL 0 marks the whole instance as
      // leaving.
      ttl = std::min(ttl, txt->ttl);
      for (const auto& text : std::get<TxtData>(txt->data).strings) texts.push_back(text);
    }
    if (ttl == 0) {
      // Matched by label, not peer ID, so a goodbye works even without a usable address in it.
      std::erase_if(known_, [&label](const auto& entry) { return entry.second.label == label; });
      // A label already held needs no new room. As every hold lasts equally long, the earliest
      // deadline belongs to the oldest goodbye.
      if (departed_.size() >= MAX_DEPARTED && !departed_.contains(label)) {
        departed_.erase(std::min_element(departed_.begin(), departed_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
      departed_[label] = now + DEPARTED_HOLD;
      continue;
    }
    if (departed_.contains(label)) continue;
    FoundPeer peer;
    for (const auto& text : texts) {
      if (!text.starts_with(DNSADDR_PREFIX)) continue;
      auto split = splitP2p(std::string_view(text).substr(DNSADDR_PREFIX.size()));
      if (!split || split->addr.empty()) continue;
      // The first well-formed string fixes the peer ID, even if its address is then refused.
      // Strings naming another ID are skipped, so one instance yields one peer.
      if (peer.peerId.empty()) peer.peerId = split->peerId;
      if (split->peerId != peer.peerId) continue;
      auto ip = multiaddrIp(split->addr);
      if (!ip || !isDiallable(*ip, interfaces_, overLoopback)) continue;
      if (std::find(peer.addrs.begin(), peer.addrs.end(), split->addr) == peer.addrs.end()) {
        peer.addrs.push_back(split->addr);
      }
    }
    // Our own peer ID can turn up under a label other than label_, because every start draws a new
    // one.
    if (peer.peerId.empty() || peer.peerId == config_.peerId || peer.addrs.empty()) continue;

    // The largest TTL, about 4.29e9 s, is 4.29e18 ns and stays below the 9.22e18 limit of a clock
    // that counts 64-bit nanoseconds.
    TimePoint expiry = now + seconds(ttl);
    if (auto it = known_.find(peer.peerId); it != known_.end()) {
      // A peer heard in both shapes has TTLs of 3200 s and 120 s; taking the later expiry keeps
      // the short one from cutting the long one down.
      it->second.expiry = std::max(it->second.expiry, expiry);
      it->second.lastSeen = now;
      continue;
    }
    // A peer counts against the address it was first heard from. receive() has already dropped
    // expired entries, so they do not use up the allowance.
    auto fromSender = std::count_if(known_.begin(), known_.end(), [&](const auto& k) { return k.second.sender == sender; });
    if (static_cast<size_t>(fromSender) >= MAX_PEERS_PER_SENDER) continue;
    if (known_.size() >= MAX_KNOWN_PEERS) {
      auto stalest = std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
        return a.second.lastSeen < b.second.lastSeen;
      });
      // If the evicted peer is heard again, it is reported as new.
      known_.erase(stalest);
    }
    // Must come before the move below, which empties peer.peerId.
    known_.emplace(peer.peerId, Known{label, expiry, now, sender});
    outcome.found.push_back(std::move(peer));
  }
}

// A refusal does not move the stored time, so steady queries still get an answer: of queries at 0,
// 400, 900 and 1100 ms, those at 0 and 1100 are answered. All askers share the slot, and unicast
// replies count too.
bool DiscoveryEngine::mayAnswer(Answered& answered, Family family, TimePoint now) {
  auto& last = family == Family::V4 ? answered.v4 : answered.v6;
  if (last && now - *last < MIN_ANSWER_INTERVAL) return false;
  last = now;
  return true;
}

void DiscoveryEngine::answerQuery(const DnsMessage& message, const asio::ip::udp::endpoint& from, TimePoint now,
                                  Outcome& outcome) {
  // A query with authority records is someone's probe for its own name; it asks nothing of us.
  if (!message.authorities.empty() || message.questions.empty()) return;
  Family family = from.address().is_v4() ? Family::V4 : Family::V6;
  bool serviceWanted = false, instanceWanted = false, typesWanted = false, unicast = false;
  for (const auto& q : message.questions) {
    bool ours = true;
    // Only the name decides; the question's type is not looked at.
    if (sameName(q.name, serviceName())) {
      serviceWanted = true;
    } else if (sameName(q.name, instanceName())) {
      instanceWanted = true;
    } else if (sameName(q.name, SERVICE_TYPES_NAME)) {
      typesWanted = true;
    } else {
      ours = false;
    }
    if (ours && q.unicastResponse) unicast = true;
  }
  // One-label peers ask with the first question only and never set the QU bit.
  bool oneLabelWanted = sameName(message.questions.front().name, oneLabelServiceName());
  if (oneLabelWanted && message.questions.front().unicastResponse) unicast = true;
  // Known-answer suppression: the asker already holds our PTR for at least half its life.
  if (serviceWanted) {
    for (const auto& r : message.answers) {
      const auto* target = std::get_if<DnsName>(&r.data);
      // Half of 3200 is 1600, so a known answer with TTL 1600 silences us and one with 1599 does
      // not. An instance question in the same packet is still answered.
      if (r.type == TYPE_PTR && target && sameName(r.name, serviceName()) && sameName(*target, instanceName()) &&
          r.ttl >= SERVICE_TTL / 2) {
        serviceWanted = false;
      }
    }
  }
  // A query from a port other than 5353 comes from a one-shot resolver that only hears unicast, and
  // that expects its question back and no record it would keep for long.
  bool oneShot = from.port() != MDNS_PORT;
  if (oneShot) unicast = true;

  // Takes the reply by value because it edits it. The limit is charged before encoding, so a reply
  // that fails to encode still uses up its turn.
  auto emit = [&](DnsMessage reply, Answered& answered) {
    if (!mayAnswer(answered, family, now)) return;
    reply.id = message.id;
    if (oneShot) {
      reply.questions = message.questions;
      for (auto* section : {&reply.answers, &reply.additionals}) {
        // Only lowers: 3200 becomes 10, while a smaller TTL stays.
        for (auto& r : *section) r.ttl = std::min(r.ttl, ONE_SHOT_TTL);
      }
    }
    auto bytes = encodeMessage(reply);
    if (!bytes) return;
    Outgoing o{std::move(*bytes), std::nullopt, family};
    if (unicast) o.unicastTo = from;
    outcome.replies.push_back(std::move(o));
  };
  // The announcement already holds the service PTR, so a query for both names needs no second
  // reply.
  if (instanceWanted) {
    emit(announcement(false), instanceAnswered_);
  } else if (serviceWanted) {
    emit(serviceAnswer(), serviceAnswered_);
  }
  if (typesWanted) emit(serviceTypesAnswer(), typesAnswered_);
  if (oneLabelWanted) emit(oneLabelAnswer(false), oneLabelAnswered_);
}

}  // namespace varbo::mdns
