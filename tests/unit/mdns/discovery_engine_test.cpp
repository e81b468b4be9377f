/*
 * Drives the mDNS discovery engine without sockets or a real clock: a test builds an engine with a
 * fixed seed and a made-up interface list, then hands it encoded packets, a sender and a time.
 * What comes back is either replies and found peers from receive, or due packets from poll, which
 * the tests decode and compare. Two packet shapes run through it all, the two-label service name
 * ending in "local" and the one-label name. Replies to queries and the sending schedule need start
 * first, while finding peers works without it.
 */
#include "p2p/mdns/discovery_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace varbo::mdns {
namespace {

using testing::ElementsAre;

// Time reaches the engine as an argument, so the tests move it by adding to this fixed point and
// never sleep.
const TimePoint T0 = TimePoint(std::chrono::hours(1000));
// Both senders lie in the eth0 subnets of interfacesOf, which makes them on-link. The source port
// matters as well: a query from a port other than MDNS_PORT is treated as a one-shot query and
// answered differently.
const asio::ip::udp::endpoint FROM_V4(asio::ip::make_address("10.213.0.9"), MDNS_PORT);
const asio::ip::udp::endpoint FROM_V6(asio::ip::make_address("fd00:5eb0::9"), MDNS_PORT);

InterfaceAddress iface(const char* name, const char* ip, unsigned prefix, bool loopback = false) {
  InterfaceAddress i;
  i.name = name;
  i.address = asio::ip::make_address(ip);
  i.prefixLength = prefix;
  i.loopback = loopback;
  i.multicast = !loopback;
  return i;
}

std::vector<InterfaceAddress> interfacesOf(int host) {
  std::string v4 = "10.213.0." + std::to_string(host), v6 = "fd00:5eb0::" + std::to_string(host);
  return {iface("lo", "127.0.0.1", 8, true), iface("lo", "::1", 128, true), iface("eth0", v4.c_str(), 24),
          iface("eth0", v6.c_str(), 64), iface("eth0", "fe80::1", 64)};
}

// Host 1 listens on port 4001, host 2 on 4002. Without a seed the host number serves as one;
// passing another seed for the same peer and host stands for that peer after a restart, with a new
// instance label.
DiscoveryEngine engineFor(const std::string& peerId, int host, uint64_t seed = 0) {
  std::string port = std::to_string(4000 + host);
  DiscoveryEngine e(EngineConfig{"/varbo/1", peerId, {"/ip4/0.0.0.0/tcp/" + port, "/ip6/::/tcp/" + port}},
                    seed != 0 ? seed : static_cast<uint64_t>(host));
  e.setInterfaces(interfacesOf(host));
  return e;
}

std::vector<uint8_t> encode(const DnsMessage& m) {
  auto bytes = encodeMessage(m);
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and an
  // empty packet is returned to let the test run on without reading a missing result.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

DnsMessage decode(const std::vector<uint8_t>& bytes) {
  auto m = decodeMessage(bytes);
  // The streamed error text is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : DnsMessage{};
}

// Fields not set here, cacheFlush among them, keep their defaults.
DnsRecord rec(DnsName name, uint16_t type, uint32_t ttl, RecordData data) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

// What a js-libp2p node answers: PTR "/varbo/1" and one TXT record per address.
DnsMessage oneLabelPeer(const std::string& label, uint32_t ttl, const std::vector<std::string>& texts) {
  DnsMessage m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  m.answers.push_back(rec({"/varbo/1"}, TYPE_PTR, ttl, DnsName{label, "/varbo/1"}));
  for (const auto& t : texts) m.answers.push_back(rec({label, "/varbo/1"}, TYPE_TXT, ttl, TxtData{{t}}));
  return m;
}

// A DNS-SD answer: PTR in the answers, one TXT record with every address in the additionals.
DnsMessage serviceAnswerPeer(const std::string& label, uint32_t ttl, const std::vector<std::string>& texts) {
  DnsMessage m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  DnsName instance = {label, "/varbo/1", "local"};
  m.answers.push_back(rec({"/varbo/1", "local"}, TYPE_PTR, ttl, instance));
  m.additionals.push_back(rec(instance, TYPE_TXT, ttl, TxtData{texts}));
  return m;
}

// Sixty-three is the longest label DNS allows. With 400 seeds spread over 32 possible lengths,
// both ends of the range are expected to turn up, which the checks after the loop demand.
TEST(DiscoveryEngine, InstanceLabelIsThirtyTwoToSixtyThreeLowerCaseLettersAndDigits) {
  std::set<size_t> lengths;
  std::set<std::string> labels;
  for (uint64_t seed = 0; seed < 400; ++seed) {
    DiscoveryEngine e(EngineConfig{"/varbo/1", "Qm1", {}}, seed);
    const auto& label = e.instanceLabel();
    ASSERT_GE(label.size(), 32u);
    ASSERT_LE(label.size(), 63u);
    ASSERT_TRUE(std::all_of(label.begin(), label.end(), [](char c) { return std::isdigit(c) || std::islower(c); }));
    lengths.insert(label.size());
    labels.insert(label);
  }
  EXPECT_EQ(*lengths.begin(), 32u);
  EXPECT_EQ(*lengths.rbegin(), 63u);
  // Peers on one link are told apart by this label, so no two seeds may produce the same one.
  EXPECT_EQ(labels.size(), 400u);
}

TEST(DiscoveryEngine, WildcardListenAddressesBecomeInterfaceAddressesEndingInOurPeerId) {
  auto e = engineFor("12D3KooWAlice", 1);
  // Each wildcard is expanded within its own family, with the network address before loopback
  // although the interface list has loopback first. The link-local fe80::1 is left out.
  EXPECT_THAT(e.announcedAddrs(),
              ElementsAre("/ip4/10.213.0.1/tcp/4001/p2p/12D3KooWAlice", "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWAlice",
                          "/ip6/fd00:5eb0::1/tcp/4001/p2p/12D3KooWAlice", "/ip6/::1/tcp/4001/p2p/12D3KooWAlice"));
  // No interfaces are set on this engine: a concrete listen address is announced as configured,
  // with just the peer ID appended.
  DiscoveryEngine fixed(EngineConfig{"/varbo/1", "Qm1", {"/ip4/10.0.0.2/tcp/4001"}}, 1);
  EXPECT_THAT(fixed.announcedAddrs(), ElementsAre("/ip4/10.0.0.2/tcp/4001/p2p/Qm1"));
}

TEST(DiscoveryEngine, AnnouncementHasTheServiceDiscoveryShape) {
  auto e = engineFor("12D3KooWAlice", 1);
  auto bytes = encode(e.announcement(false));
  // The service is the two labels "/varbo/1" and "local".
  std::string wire(bytes.begin(), bytes.end());
  // Each label is preceded by its length and a zero byte ends the name: 1 + 8 + 1 + 5 + 1 = 16
  // bytes. The explicit length keeps that final zero, at which a plain C string would stop.
  EXPECT_NE(wire.find(std::string("\x08/varbo/1\x05local\x00", 16)), std::string::npos);

  auto m = decode(bytes);
  EXPECT_EQ(m.flags, FLAG_RESPONSE | FLAG_AUTHORITATIVE);
  EXPECT_TRUE(m.questions.empty());
  DnsName instance = {e.instanceLabel(), "/varbo/1", "local"};
  DnsName host = {e.instanceLabel(), "local"};
  // In order: SRV, TXT, the pointer from the service to the instance, the pointer from the service
  // type list to the service, then one A and one AAAA record. The checks below index by this
  // order.
  ASSERT_EQ(m.answers.size(), 6u);
  const auto& a = m.answers;
  EXPECT_EQ(a[0].type, TYPE_SRV);
  EXPECT_EQ(a[0].name, instance);
  EXPECT_EQ(std::get<SrvData>(a[0].data).target, host);
  // The port comes from the listen address, 4000 plus host 1.
  EXPECT_EQ(std::get<SrvData>(a[0].data).port, 4001);
  EXPECT_EQ(a[1].type, TYPE_TXT);
  EXPECT_EQ(a[1].name, instance);
  EXPECT_THAT(std::get<TxtData>(a[1].data).strings,
              ElementsAre("dnsaddr=/ip4/10.213.0.1/tcp/4001/p2p/12D3KooWAlice",
                          "dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWAlice",
                          "dnsaddr=/ip6/fd00:5eb0::1/tcp/4001/p2p/12D3KooWAlice",
                          "dnsaddr=/ip6/::1/tcp/4001/p2p/12D3KooWAlice"));
  EXPECT_EQ(a[2].type, TYPE_PTR);
  EXPECT_EQ(a[2].name, (DnsName{"/varbo/1", "local"}));
  EXPECT_EQ(std::get<DnsName>(a[2].data), instance);
  EXPECT_EQ(a[3].name, (DnsName{"_services", "_dns-sd", "_udp", "local"}));
  EXPECT_EQ(std::get<DnsName>(a[3].data), (DnsName{"/varbo/1", "local"}));
  EXPECT_EQ(a[4].type, TYPE_A);
  EXPECT_EQ(a[4].name, host);
  using V4 = std::array<uint8_t, 4>;
  // The host records carry the eth0 addresses only; loopback appears in the TXT strings but not
  // here.
  EXPECT_EQ(std::get<V4>(a[4].data), (V4{10, 213, 0, 1}));
  EXPECT_EQ(a[5].type, TYPE_AAAA);
  auto aaaa = asio::ip::address_v6(std::get<std::array<uint8_t, 16>>(a[5].data));
  EXPECT_EQ(aaaa, asio::ip::make_address_v6("fd00:5eb0::1"));
  for (const auto& r : a) {
    uint32_t ttl = (r.type == TYPE_A || r.type == TYPE_AAAA) ? ADDRESS_TTL : SERVICE_TTL;
    EXPECT_EQ(r.ttl, ttl) << r.type;
    // Pointer records are shared by all instances of a service, so the flush bit on them would
    // make receivers drop the other peers' pointers. The remaining records belong to this instance
    // alone.
    EXPECT_EQ(r.cacheFlush, r.type != TYPE_PTR) << r.type;
  }
  // A TTL of zero is the mDNS goodbye. It has to reach all records, the address records included.
  for (const auto& r : decode(encode(e.announcement(true))).answers) EXPECT_EQ(r.ttl, 0u);
}

// The same records as in the announcement are arranged for a querier: its question asks for a
// pointer, so that is the sole answer and the rest rides along. None of the additionals sets the
// flush bit.
TEST(DiscoveryEngine, ServiceAnswerPutsThePointerFirstAndTheRestInAdditionals) {
  auto e = engineFor("12D3KooWAlice", 1);
  auto m = decode(encode(e.serviceAnswer()));
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, TYPE_PTR);
  std::vector<uint16_t> types;
  for (const auto& r : m.additionals) {
    types.push_back(r.type);
    EXPECT_FALSE(r.cacheFlush);
  }
  EXPECT_THAT(types, ElementsAre(TYPE_SRV, TYPE_TXT, TYPE_A, TYPE_AAAA));
}

TEST(DiscoveryEngine, OneLabelAnswerIsAPointerThenOneTextRecordPerAddress) {
  auto e = engineFor("12D3KooWAlice", 1);
  auto bytes = encode(e.oneLabelAnswer(false));
  // Header, then the one-label name "/varbo/1" and the root, type PTR.
  const std::vector<uint8_t> owner = {0x08, 0x2f, 0x76, 0x61, 0x72, 0x62, 0x6f, 0x2f, 0x31, 0x00, 0x00, 0x0c};
  // A DNS header is 12 bytes long and a packet without questions continues straight with the first
  // answer, so the owner name starts there. The last two expected bytes are the record type.
  EXPECT_TRUE(std::equal(owner.begin(), owner.end(), bytes.begin() + 12));
  auto m = decode(bytes);
  // One pointer plus the four announced addresses of host 1.
  ASSERT_EQ(m.answers.size(), 5u);
  EXPECT_TRUE(m.additionals.empty());
  EXPECT_EQ(m.answers[0].type, TYPE_PTR);
  EXPECT_EQ(m.answers[0].ttl, ONE_LABEL_TTL);
  DnsName instance = {e.instanceLabel(), "/varbo/1"};
  EXPECT_EQ(std::get<DnsName>(m.answers[0].data), instance);
  for (size_t i = 1; i < m.answers.size(); ++i) {
    EXPECT_EQ(m.answers[i].type, TYPE_TXT);
    EXPECT_EQ(m.answers[i].name, instance);
    EXPECT_EQ(m.answers[i].ttl, ONE_LABEL_TTL);
    // Reading element 0 below needs at least one string, hence ASSERT; exactly one is what sets
    // this shape apart from the service shape, which packs all addresses into a single record.
    ASSERT_EQ(std::get<TxtData>(m.answers[i].data).strings.size(), 1u);
    EXPECT_TRUE(std::get<TxtData>(m.answers[i].data).strings[0].ends_with("/p2p/12D3KooWAlice"));
  }
}

TEST(DiscoveryEngine, QueriesAskForBothShapesInSeparatePackets) {
  auto e = engineFor("12D3KooWAlice", 1);
  auto go = decode(encode(e.serviceQuery()));
  ASSERT_EQ(go.questions.size(), 1u);
  EXPECT_EQ(go.questions[0].name, (DnsName{"/varbo/1", "local"}));
  EXPECT_EQ(go.questions[0].type, TYPE_PTR);
  EXPECT_FALSE(go.questions[0].unicastResponse);
  auto js = decode(encode(e.oneLabelQuery()));
  ASSERT_EQ(js.questions.size(), 1u);
  EXPECT_EQ(js.questions[0].name, (DnsName{"/varbo/1"}));
  auto probe = decode(encode(e.probe()));
  // A probe asks whether anyone already holds our instance name and lists the records we mean to
  // claim under authorities. Those authorities are also what marks a packet as a probe.
  EXPECT_EQ(probe.questions[0].name, (DnsName{e.instanceLabel(), "/varbo/1", "local"}));
  EXPECT_EQ(probe.authorities.size(), 2u);
}

// --- answering ---

DnsMessage query(std::vector<DnsName> names, bool unicast = false) {
  DnsMessage m;
  // The ID is arbitrary but not zero, so a test can see that a reply copies it from the query.
  m.id = 0x1234;
  for (auto& n : names) m.questions.push_back({std::move(n), TYPE_PTR, unicast, CLASS_IN});
  return m;
}

enum class Shape { None, Service, Instance, Types, OneLabel };

// Judges a packet by its first answer. An unsolicited announcement starts with SRV and therefore
// counts as Instance, not Service. Service is what remains when nothing else matches, so an
// unexpected first answer also ends up there.
Shape shapeOf(const DnsMessage& m) {
  if (m.answers.empty()) return Shape::None;
  const auto& first = m.answers[0];
  if (first.type == TYPE_SRV) return Shape::Instance;
  if (sameName(first.name, {"/varbo/1"})) return Shape::OneLabel;
  if (sameName(first.name, {"_services", "_dns-sd", "_udp", "local"})) return Shape::Types;
  return Shape::Service;
}

struct AnswerCase {
  const char* what;
  std::vector<DnsName> questions;
  std::vector<Shape> replies;
};

class Answering : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answering, RepliesInTheShapeAsked) {
  auto e = engineFor("12D3KooWAlice", 1);
  e.start(T0);
  DnsName instance = {e.instanceLabel(), "/varbo/1", "local"};
  std::vector<DnsName> questions;
  // The instance label is known only once the engine exists, so an empty name in the table stands
  // in for it until here.
  for (const auto& q : GetParam().questions) questions.push_back(q.empty() ? instance : q);
  auto outcome = e.receive(encode(query(questions)), FROM_V4, T0);
  std::vector<Shape> shapes;
  for (const auto& o : outcome.replies) {
    // The questions come from the mDNS port without the unicast bit, so replies are multicast, and
    // only on the IP family the question arrived on.
    EXPECT_FALSE(o.unicastTo);
    EXPECT_EQ(o.family, Family::V4);
    auto reply = decode(o.bytes);
    EXPECT_EQ(reply.id, 0x1234);
    shapes.push_back(shapeOf(reply));
  }
  EXPECT_EQ(shapes, GetParam().replies) << GetParam().what;
  EXPECT_TRUE(outcome.found.empty());
}

const DnsName SERVICE = {"/varbo/1", "local"};
const DnsName ONE_LABEL = {"/varbo/1"};
const DnsName TYPES = {"_services", "_dns-sd", "_udp", "local"};
const DnsName INSTANCE = {};  // replaced by the engine's instance name

// Names match regardless of case. The one-label question counts only as the first question in a
// packet, as the case with "other" in front shows. When both shapes are asked for, the service
// reply comes first even though its question came second.
INSTANTIATE_TEST_SUITE_P(
    Queries, Answering,
    testing::Values(AnswerCase{"service", {SERVICE}, {Shape::Service}},
                    AnswerCase{"service in upper case", {{"/VARBO/1", "LOCAL"}}, {Shape::Service}},
                    AnswerCase{"one label", {ONE_LABEL}, {Shape::OneLabel}},
                    AnswerCase{"instance", {INSTANCE}, {Shape::Instance}},
                    AnswerCase{"service types", {TYPES}, {Shape::Types}},
                    AnswerCase{"one label not first", {{"other", "local"}, ONE_LABEL}, {}},
                    AnswerCase{"both", {ONE_LABEL, SERVICE}, {Shape::Service, Shape::OneLabel}},
                    AnswerCase{"other service", {{"_http", "_tcp", "local"}}, {}},
                    AnswerCase{"other tag", {{"/varbo/2", "local"}, {"/varbo/2"}}, {}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "service types" becomes
      // service_types.
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(DiscoveryEngine, AnswersNothingBeforeStartOrToProbes) {
  auto e = engineFor("12D3KooWAlice", 1);
  EXPECT_TRUE(e.receive(encode(query({SERVICE})), FROM_V4, T0).replies.empty());
  e.start(T0);
  auto probe = engineFor("12D3KooWBob", 2).probe();
  // Asking for the service name makes this a question the engine would normally answer, which
  // leaves the authorities as the reason for its silence.
  probe.questions[0].name = SERVICE;
  EXPECT_TRUE(e.receive(encode(probe), FROM_V4, T0).replies.empty());
}

TEST(DiscoveryEngine, UnicastRepliesGoBackToTheAsker) {
  auto e = engineFor("12D3KooWAlice", 1);
  e.start(T0);
  // The unicast bit in the question sends the reply straight to the asker, even though it used the
  // mDNS port.
  auto qu = e.receive(encode(query({SERVICE}, true)), FROM_V6, T0);
  ASSERT_EQ(qu.replies.size(), 1u);
  EXPECT_EQ(qu.replies[0].unicastTo, FROM_V6);
  // Port 40000 marks a plain DNS resolver that knows nothing of mDNS. It needs a unicast reply
  // that repeats its question, with TTLs of at most 10 seconds so that it does not cache records
  // whose goodbye it would miss.
  asio::ip::udp::endpoint oneShot(asio::ip::make_address("10.213.0.9"), 40000);
  auto legacy = e.receive(encode(query({SERVICE})), oneShot, T0);
  ASSERT_EQ(legacy.replies.size(), 1u);
  EXPECT_EQ(legacy.replies[0].unicastTo, oneShot);
  auto reply = decode(legacy.replies[0].bytes);
  ASSERT_EQ(reply.questions.size(), 1u);
  EXPECT_EQ(reply.questions[0].name, SERVICE);
  EXPECT_EQ(reply.answers.at(0).ttl, 10u);
  for (const auto& r : reply.additionals) EXPECT_LE(r.ttl, 10u);
}

TEST(DiscoveryEngine, KnownAnswerSuppressesTheReplyWhileFresh) {
  auto e = engineFor("12D3KooWAlice", 1);
  e.start(T0);
  DnsName instance = {e.instanceLabel(), "/varbo/1", "local"};
  auto known = query({SERVICE});
  // The asker says it already holds our pointer with half of its lifetime left, which is just
  // enough to save the reply.
  known.answers.push_back(rec(SERVICE, TYPE_PTR, SERVICE_TTL / 2, instance));
  EXPECT_TRUE(e.receive(encode(known), FROM_V4, T0).replies.empty());
  known.answers[0].ttl = SERVICE_TTL / 2 - 1;
  // One second less than half and the reply is sent. It goes out at the same T0, so the suppressed
  // reply before it did not use up the one allowed per second.
  EXPECT_EQ(e.receive(encode(known), FROM_V4, T0).replies.size(), 1u);
}

TEST(DiscoveryEngine, AnswersAtMostOncePerSecondPerShapeAndFamily) {
  auto e = engineFor("12D3KooWAlice", 1);
  e.start(T0);
  auto bytes = encode(query({SERVICE}));
  EXPECT_EQ(e.receive(bytes, FROM_V4, T0).replies.size(), 1u);
  // One millisecond short of a second is refused. The two lines that follow get answers at that
  // same moment because the other family and the other shape are counted separately.
  EXPECT_TRUE(e.receive(bytes, FROM_V4, T0 + milliseconds(999)).replies.empty());
  EXPECT_EQ(e.receive(bytes, FROM_V6, T0 + milliseconds(999)).replies.size(), 1u);
  EXPECT_EQ(e.receive(encode(query({ONE_LABEL})), FROM_V4, T0 + milliseconds(999)).replies.size(), 1u);
  // The second is counted from the last reply sent, not from the refused query at 999 ms;
  // otherwise steady asking could silence the engine for good.
  EXPECT_EQ(e.receive(bytes, FROM_V4, T0 + milliseconds(1000)).replies.size(), 1u);
}

// --- schedule ---

TEST(DiscoveryEngine, ScheduleProbesAnnouncesAndBrowsesAtGrowingIntervalsUpToAMinute) {
  // The schedule contains random delays, so the bounds below have to hold for several seeds.
  for (uint64_t seed : {1u, 2u, 3u, 99u}) {
    auto e = engineFor("12D3KooWAlice", 1, seed);
    e.start(T0);
    std::vector<TimePoint> probes, goAnnouncements, oneLabelAnnouncements, goBrowses, oneLabelBrowses;
    // The step limit ends the loop even if nextWakeup stopped advancing; otherwise it ends after
    // 15 simulated minutes.
    for (int steps = 0; steps < 1000; ++steps) {
      // Jumping straight to the requested wakeup makes the recorded times exact, with no polling
      // granularity to allow for.
      TimePoint now = e.nextWakeup();
      if (now > T0 + std::chrono::minutes(15)) break;
      for (const auto& o : e.poll(now)) {
        EXPECT_FALSE(o.unicastTo);
        EXPECT_FALSE(o.family);  // both families
        auto m = decode(o.bytes);
        if (!m.isResponse()) {
          // Probes and browse queries are both questions, and only probes carry authorities.
          // Anything that fits none of the branches is not counted.
          if (!m.authorities.empty()) probes.push_back(now);
          else if (sameName(m.questions.at(0).name, SERVICE)) goBrowses.push_back(now);
          else if (sameName(m.questions.at(0).name, ONE_LABEL)) oneLabelBrowses.push_back(now);
        } else if (shapeOf(m) == Shape::Instance) {
          goAnnouncements.push_back(now);
        } else if (shapeOf(m) == Shape::OneLabel) {
          oneLabelAnnouncements.push_back(now);
        }
      }
    }
    ASSERT_EQ(probes.size(), 3u);
    // The first probe waits a random time of up to 250 ms, as mDNS asks, so that machines started
    // together do not all probe at once.
    EXPECT_LE(probes[0], T0 + milliseconds(250));
    EXPECT_EQ(probes[1] - probes[0], milliseconds(250));
    EXPECT_EQ(probes[2] - probes[1], milliseconds(250));
    ASSERT_EQ(goAnnouncements.size(), 2u);
    // Announcing must wait for the last probe, since until then the name is not ours to claim.
    EXPECT_GT(goAnnouncements[0], probes[2]);
    EXPECT_EQ(goAnnouncements[1] - goAnnouncements[0], seconds(1));
    EXPECT_EQ(oneLabelAnnouncements, goAnnouncements);

    EXPECT_EQ(goBrowses, oneLabelBrowses);
    ASSERT_GE(goBrowses.size(), 10u);
    // Browsing does not wait for the probes: asking needs no name of our own.
    EXPECT_EQ(goBrowses[0], T0);
    EXPECT_EQ(goBrowses[1], T0 + seconds(4));
    // Two neighbouring intervals need three browse times, so the loop starts at the third.
    for (size_t i = 2; i < goBrowses.size(); ++i) {
      auto previous = goBrowses[i - 1] - goBrowses[i - 2];
      auto interval = goBrowses[i] - goBrowses[i - 1];
      EXPECT_LE(interval, Clock::duration(MAX_BROWSE_INTERVAL));
      // An interval at the cap may have been cut short, so growth is checked only below it. There
      // each wait is roughly double the one before, with random spread: after 4 seconds the next
      // one lies between 6 and just under 10.
      if (interval < MAX_BROWSE_INTERVAL) {
        EXPECT_GE(interval, previous * 3 / 2);
        EXPECT_LT(interval, previous * 5 / 2);
      }
    }
    // Shows that the cap is really reached within the simulated time; the loop alone would also
    // pass if the intervals stopped growing early.
    EXPECT_EQ(goBrowses.back() - goBrowses[goBrowses.size() - 2], Clock::duration(MAX_BROWSE_INTERVAL));
  }
}

TEST(DiscoveryEngine, SendsNothingBeforeStartAndAGoodbyeInBothShapes) {
  auto e = engineFor("12D3KooWAlice", 1);
  EXPECT_TRUE(e.poll(T0).empty());
  // goodbye only builds packets and works without start. Peers may know us through either shape,
  // so both have to be withdrawn.
  auto bye = e.goodbye();
  ASSERT_EQ(bye.size(), 2u);
  EXPECT_EQ(shapeOf(decode(bye[0].bytes)), Shape::Instance);
  EXPECT_EQ(shapeOf(decode(bye[1].bytes)), Shape::OneLabel);
  for (const auto& o : bye) {
    for (const auto& r : decode(o.bytes).answers) EXPECT_EQ(r.ttl, 0u);
  }
}

// --- finding peers ---

// Alice listens; Bob announces himself from the next host on her link.
class AliceFindsBob : public testing::Test {
 protected:
  // The member initialisers below have already run when this body executes, so alice exists and
  // has her interfaces.
  AliceFindsBob() { alice.start(T0); }

  DiscoveryEngine alice = engineFor("12D3KooWAlice", 1);
  DiscoveryEngine bob = engineFor("12D3KooWBob", 2);
  // Bob's loopback addresses are his own computer's, not ours: only those on our link are reported.
  const FoundPeer bobFound{"12D3KooWBob", {"/ip4/10.213.0.2/tcp/4002", "/ip6/fd00:5eb0::2/tcp/4002"}};
};

TEST_F(AliceFindsBob, OncePerAnnouncementUntilItExpiresOrSaysGoodbye) {
  auto announcement = encode(bob.announcement(false));
  EXPECT_THAT(alice.receive(announcement, FROM_V4, T0).found, ElementsAre(bobFound));
  // The other family and the other shapes name the same peer, so they renew the entry without
  // reporting it again.
  EXPECT_TRUE(alice.receive(announcement, FROM_V6, T0 + seconds(1)).found.empty());
  EXPECT_TRUE(alice.receive(encode(bob.oneLabelAnswer(false)), FROM_V4, T0 + seconds(2)).found.empty());
  EXPECT_TRUE(alice.receive(encode(bob.serviceAnswer()), FROM_V4, T0 + seconds(3)).found.empty());
  EXPECT_EQ(alice.knownPeerCount(), 1u);

  // The last sighting at T0 + 3 s keeps the entry until T0 + 3203 s.
  alice.poll(T0 + seconds(3202));
  EXPECT_EQ(alice.knownPeerCount(), 1u);
  // The entry goes at the very second its TTL runs out, not one later.
  alice.poll(T0 + seconds(3203));
  EXPECT_EQ(alice.knownPeerCount(), 0u);
  TimePoint later = T0 + seconds(3300);
  EXPECT_THAT(alice.receive(announcement, FROM_V4, later).found, ElementsAre(bobFound));

  auto bye = bob.goodbye();
  // Both goodbye packets are delivered: the first removes Bob, the second finds nothing left to
  // remove, and neither reports a peer.
  for (const auto& o : bye) EXPECT_TRUE(alice.receive(o.bytes, FROM_V4, later).found.empty());
  EXPECT_EQ(alice.knownPeerCount(), 0u);
  // Bob started again: a new instance of the same peer.
  auto bobAgain = engineFor("12D3KooWBob", 2, 77);
  // This arrives at the same moment as the goodbye. It is accepted because the new seed gives Bob
  // a new label, while the goodbye concerned the old one.
  EXPECT_THAT(alice.receive(encode(bobAgain.serviceAnswer()), FROM_V4, later).found, ElementsAre(bobFound));
}

// Each family has its own socket, so a stopped peer's goodbye on one can overtake its announcement
// on the other. That announcement must not make it known again, whereas its next start must.
TEST_F(AliceFindsBob, AGoodbyeOvertakingAnAnnouncementOnTheOtherFamilyHolds) {
  auto announcement = encode(bob.announcement(false));
  auto bye = bob.goodbye();
  EXPECT_THAT(alice.receive(announcement, FROM_V4, T0).found, ElementsAre(bobFound));
  for (const auto& o : bye) EXPECT_TRUE(alice.receive(o.bytes, FROM_V4, T0).found.empty());
  // Replays of the old announcement, in either shape, fall within the hold that the goodbye began
  // five milliseconds earlier.
  EXPECT_TRUE(alice.receive(announcement, FROM_V6, T0 + milliseconds(5)).found.empty());
  EXPECT_TRUE(alice.receive(encode(bob.oneLabelAnswer(false)), FROM_V6, T0 + milliseconds(5)).found.empty());
  for (const auto& o : bye) EXPECT_TRUE(alice.receive(o.bytes, FROM_V6, T0 + milliseconds(6)).found.empty());
  EXPECT_EQ(alice.knownPeerCount(), 0u);
  auto bobAgain = engineFor("12D3KooWBob", 2, 77);
  // The hold goes by instance label and not by peer ID, so a quick restart is reported at once
  // although the hold on the old label has not run out.
  EXPECT_THAT(alice.receive(encode(bobAgain.announcement(false)), FROM_V4, T0 + milliseconds(7)).found,
              ElementsAre(bobFound));

  // The hold is short, and forged goodbyes cannot make it grow: they push out the oldest.
  auto carol = engineFor("12D3KooWCarol", 3);
  auto carolAnnouncement = encode(carol.announcement(false));
  for (const auto& o : carol.goodbye()) alice.receive(o.bytes, FROM_V4, T0);
  // The hold is over exactly DEPARTED_HOLD after the goodbye. Carol was not known when she said
  // goodbye, so a departure is remembered for strangers as well.
  EXPECT_THAT(alice.receive(carolAnnouncement, FROM_V4, T0 + DEPARTED_HOLD).found, testing::SizeIs(1));
  for (const auto& o : carol.goodbye()) alice.receive(o.bytes, FROM_V4, T0 + DEPARTED_HOLD);
  // Only a millisecond after Carol's second goodbye her hold cannot have run out, so her
  // acceptance at the end proves that the flood pushed her entry out.
  const TimePoint flood = T0 + DEPARTED_HOLD + milliseconds(1);
  for (size_t i = 0; i < MAX_DEPARTED; ++i) {
    // Each forged peer has its own seed and so its own label; repeats of one label would not fill
    // the list.
    auto forged = engineFor("12D3KooWForged" + std::to_string(i), 9, 1000 + i);
    alice.receive(encode(forged.announcement(true)), FROM_V4, flood);
  }
  EXPECT_THAT(alice.receive(carolAnnouncement, FROM_V4, flood).found, testing::SizeIs(1));
}

TEST(DiscoveryEngine, FindsOneLabelPeersAndForgetsThemAfterTheirShortTtl) {
  auto alice = engineFor("12D3KooWAlice", 1);
  std::string label(63, 'y');
  auto packet = encode(oneLabelPeer(label, 120,
                                    {"dnsaddr=/ip4/10.213.0.7/tcp/45531/p2p/12D3KooWJs",
                                     "dnsaddr=/ip6/::1/tcp/41925/p2p/12D3KooWJs"}));
  // The ::1 address is missing because the packet came over the network and not over loopback.
  const FoundPeer js{"12D3KooWJs", {"/ip4/10.213.0.7/tcp/45531"}};
  EXPECT_THAT(alice.receive(packet, FROM_V4, T0).found, ElementsAre(js));
  EXPECT_TRUE(alice.receive(packet, FROM_V4, T0 + seconds(119)).found.empty());
  // Each packet renews the entry for 120 seconds: the one at 119 lasts until 239, this one until
  // 358. At 359 the peer is therefore new again. No poll runs in this test, so receive itself has
  // to notice the expiry.
  EXPECT_TRUE(alice.receive(packet, FROM_V4, T0 + seconds(238)).found.empty());
  EXPECT_THAT(alice.receive(packet, FROM_V4, T0 + seconds(359)).found, ElementsAre(js));
}

TEST(DiscoveryEngine, NeverFindsItself) {
  auto alice = engineFor("12D3KooWAlice", 1);
  alice.start(T0);
  // Multicast loops our own packets back to us, so all the shapes we send must be recognised as
  // ours.
  for (const auto& m : {alice.announcement(false), alice.serviceAnswer(), alice.oneLabelAnswer(false)}) {
    EXPECT_TRUE(alice.receive(encode(m), FROM_V4, T0).found.empty());
  }
  // Someone else's instance carrying our peer ID: still us, as far as dialling goes.
  auto forged = encode(serviceAnswerPeer("otherlabel", 3200, {"dnsaddr=/ip4/10.213.0.5/tcp/1/p2p/12D3KooWAlice"}));
  EXPECT_TRUE(alice.receive(forged, FROM_V4, T0).found.empty());
  // Our label under someone else's peer ID.
  auto mimic = encode(serviceAnswerPeer(alice.instanceLabel(), 3200, {"dnsaddr=/ip4/10.213.0.5/tcp/1/p2p/QmOther"}));
  // The label alone is enough to discard it, whatever peer ID the text names.
  EXPECT_TRUE(alice.receive(mimic, FROM_V4, T0).found.empty());
  EXPECT_EQ(alice.knownPeerCount(), 0u);
}

struct TextsCase {
  const char* what;
  std::vector<std::string> texts;
  std::vector<std::string> addrs;  // empty: nobody found
};

class AnnouncedTexts : public testing::TestWithParam<TextsCase> {};

TEST_P(AnnouncedTexts, OnlyDiallableAddressesOfTheFirstPeerIdAreReported) {
  auto alice = engineFor("12D3KooWAlice", 1);
  for (auto shape : {serviceAnswerPeer, oneLabelPeer}) {
    // A fresh engine for each shape is needed, because one that had met QmPeer in the first round
    // would report nothing in the second. The sender is on the network, so loopback addresses are
    // dropped.
    auto found = engineFor("12D3KooWAlice", 1).receive(encode(shape("peerlabel", 3200, GetParam().texts)), FROM_V4, T0).found;
    if (GetParam().addrs.empty()) {
      EXPECT_TRUE(found.empty()) << GetParam().what;
    } else {
      ASSERT_EQ(found.size(), 1u) << GetParam().what;
      EXPECT_EQ(found[0].peerId, "QmPeer");
      EXPECT_EQ(found[0].addrs, GetParam().addrs) << GetParam().what;
    }
  }
}

// The first usable string fixes the peer ID, and strings naming another are left out. A string
// with an ID but no IP address is skipped, and a peer left without a diallable address is not
// reported at all. Repeated addresses are reported once.
INSTANTIATE_TEST_SUITE_P(
    Texts, AnnouncedTexts,
    testing::Values(
        TextsCase{"public address dropped",
                  {"dnsaddr=/ip4/8.8.8.8/tcp/1/p2p/QmPeer", "dnsaddr=/ip4/10.213.0.4/tcp/1/p2p/QmPeer"},
                  {"/ip4/10.213.0.4/tcp/1"}},
        TextsCase{"only public addresses", {"dnsaddr=/ip4/8.8.8.8/tcp/1/p2p/QmPeer"}, {}},
        TextsCase{"private networks we are not on and our loopback dropped",
                  {"dnsaddr=/ip4/192.168.1.4/tcp/1/p2p/QmPeer", "dnsaddr=/ip4/10.1.1.1/tcp/1/p2p/QmPeer",
                   "dnsaddr=/ip4/127.0.0.1/tcp/22/p2p/QmPeer", "dnsaddr=/ip6/fd99::1/tcp/1/p2p/QmPeer",
                   "dnsaddr=/ip6/::1/tcp/1/p2p/QmPeer", "dnsaddr=/ip6/fd00:5eb0::4/tcp/1/p2p/QmPeer"},
                  {"/ip6/fd00:5eb0::4/tcp/1"}},
        TextsCase{"second peer id ignored",
                  {"dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/QmPeer", "dnsaddr=/ip4/10.213.0.12/tcp/1/p2p/QmOther"},
                  {"/ip4/10.213.0.11/tcp/1"}},
        TextsCase{"strings without dnsaddr or peer id skipped",
                  {"hello", "dnsaddr=/ip4/10.213.0.13/tcp/1", "dnsaddr=/p2p/QmPeer", "dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/QmPeer"},
                  {"/ip4/10.213.0.11/tcp/1"}},
        TextsCase{"dns names are not dialled", {"dnsaddr=/dns4/host.local/tcp/1/p2p/QmPeer"}, {}},
        TextsCase{"duplicates collapse",
                  {"dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/QmPeer", "dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/QmPeer"},
                  {"/ip4/10.213.0.11/tcp/1"}},
        TextsCase{"no texts", {}, {}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Loopback addresses are dialled only when the announcement came over loopback, that is from another
// program on this computer; packets from senders off our links are ignored altogether.
TEST(DiscoveryEngine, LoopbackOnlyFromLoopbackAndNothingFromOffLink) {
  const std::vector<std::string> texts = {"dnsaddr=/ip4/127.0.0.1/tcp/4009/p2p/QmPeer",
                                          "dnsaddr=/ip4/10.213.0.9/tcp/4009/p2p/QmPeer"};
  const asio::ip::udp::endpoint fromLoopback(asio::ip::make_address("127.0.0.1"), MDNS_PORT);
  auto found = engineFor("12D3KooWAlice", 1).receive(encode(serviceAnswerPeer("peer", 3200, texts)), fromLoopback, T0).found;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0].addrs, ElementsAre("/ip4/127.0.0.1/tcp/4009", "/ip4/10.213.0.9/tcp/4009"));
  found = engineFor("12D3KooWAlice", 1).receive(encode(serviceAnswerPeer("peer", 3200, texts)), FROM_V4, T0).found;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0].addrs, ElementsAre("/ip4/10.213.0.9/tcp/4009"));

  for (const char* offLink : {"10.213.1.9", "192.168.0.9", "8.8.8.8", "fd00:5eb1::9", "2001:db8::9"}) {
    SCOPED_TRACE(offLink);
    const asio::ip::udp::endpoint from(asio::ip::make_address(offLink), MDNS_PORT);
    auto alice = engineFor("12D3KooWAlice", 1);
    alice.start(T0);
    EXPECT_TRUE(alice.receive(encode(serviceAnswerPeer("peer", 3200, texts)), from, T0).found.empty());
    // Any query for our service will do, so alice's own is reused; queries are not recognised as
    // ours the way announcements are. She has been started, so only the sender's address explains
    // the silence.
    EXPECT_TRUE(alice.receive(encode(alice.serviceQuery()), from, T0).replies.empty());
    EXPECT_EQ(alice.knownPeerCount(), 0u);
    // The same query from our link is answered.
    EXPECT_FALSE(alice.receive(encode(alice.serviceQuery()), FROM_V4, T0).replies.empty());
  }
}

TEST(DiscoveryEngine, IgnoresPointersOfOtherServicesAndQueriesCarryingAnswers) {
  auto alice = engineFor("12D3KooWAlice", 1);
  std::vector<std::string> texts = {"dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/QmPeer"};
  auto other = serviceAnswerPeer("peer", 3200, texts);
  other.answers[0].name = {"/varbo/2", "local"};
  EXPECT_TRUE(alice.receive(encode(other), FROM_V4, T0).found.empty());
  auto deep = serviceAnswerPeer("peer", 3200, texts);
  // The pointer has to name an instance exactly one label below the service; here "x" comes in
  // between.
  deep.answers[0].data = DnsName{"peer", "x", "/varbo/1", "local"};
  EXPECT_TRUE(alice.receive(encode(deep), FROM_V4, T0).found.empty());
  auto asQuery = serviceAnswerPeer("peer", 3200, texts);
  // Clearing the flags turns the response into a query, and answers inside a query are at most
  // known answers, not announcements.
  asQuery.flags = 0;
  EXPECT_TRUE(alice.receive(encode(asQuery), FROM_V4, T0).found.empty());
  // Three bytes cannot even hold a DNS header; such a packet is dropped without a reported peer or
  // an error to the caller.
  EXPECT_TRUE(alice.receive(std::vector<uint8_t>{1, 2, 3}, FROM_V4, T0).found.empty());
}

TEST(DiscoveryEngine, PeerTableIsCappedAndKeepsThePeersHeardFromLately) {
  auto alice = engineFor("12D3KooWAlice", 1);
  auto announce = [&](int n, TimePoint at) {
    std::string id = "QmPeer" + std::to_string(n);
    // Few peers per sender, as on a real network.
    asio::ip::udp::endpoint from(asio::ip::make_address("10.213.0." + std::to_string(20 + n / 4)), MDNS_PORT);
    return alice.receive(encode(serviceAnswerPeer("label" + std::to_string(n), 3200,
                                                  {"dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/" + id})),
                         from, at)
        .found.size();
  };
  EXPECT_EQ(announce(0, T0), 1u);
  size_t found = 0;
  for (int n = 1; n < 300; ++n) {
    found += announce(n, T0 + seconds(n));
    if (n % 10 == 0) {
      // Hearing from peer 0 again every ten seconds keeps it among the most recent. The zero shows
      // that it was still in the table and not found anew.
      EXPECT_EQ(announce(0, T0 + seconds(n)), 0u);  // peer 0 keeps answering
    }
  }
  // A full table does not turn newcomers away: each is reported and takes the place of the peer
  // not heard from for longest.
  EXPECT_EQ(found, 299u);
  EXPECT_EQ(alice.knownPeerCount(), MAX_KNOWN_PEERS);
  EXPECT_EQ(announce(0, T0 + seconds(301)), 0u);  // still known
  // Peer 1 spoke once, with a TTL of 3200 seconds that is far from over, so only the size limit
  // can have removed it.
  EXPECT_EQ(announce(1, T0 + seconds(302)), 1u);  // pushed out long ago, so new again
  EXPECT_EQ(alice.knownPeerCount(), MAX_KNOWN_PEERS);
}

TEST(DiscoveryEngine, OneSenderMakesAtMostEightPeersKnownUntilTheyExpire) {
  auto alice = engineFor("12D3KooWAlice", 1);
  const asio::ip::udp::endpoint forger(asio::ip::make_address("10.213.0.66"), MDNS_PORT);
  // The address in the text is the same for all peers; the limit goes by the packet's source
  // address, which is what the from parameter varies.
  auto announce = [&](const std::string& name, const asio::ip::udp::endpoint& from, uint32_t ttl, TimePoint at) {
    return alice.receive(encode(serviceAnswerPeer("label" + name, ttl,
                                                  {"dnsaddr=/ip4/10.213.0.66/tcp/1/p2p/QmPeer" + name})),
                         from, at)
        .found.size();
  };
  size_t found = 0;
  for (int n = 0; n < 100; ++n) found += announce("forged" + std::to_string(n), forger, 120, T0);
  // All hundred arrive at the same instant and only the first few are taken, so one sender cannot
  // fill the table and push out the others.
  EXPECT_EQ(found, MAX_PEERS_PER_SENDER);
  // Another sender is not affected by the forger having used up its share.
  EXPECT_EQ(announce("honest", FROM_V4, 120, T0 + seconds(1)), 1u);
  EXPECT_EQ(announce("forgedlate", forger, 120, T0 + seconds(2)), 0u);
  // Once its peers have expired, the sender may make others known.
  EXPECT_EQ(announce("forgedlater", forger, 120, T0 + seconds(200)), 1u);
}

TEST(DiscoveryEngine, WakesForTheEarliestExpiry) {
  auto alice = engineFor("12D3KooWAlice", 1);
  alice.start(T0);
  alice.poll(T0);
  alice.receive(encode(oneLabelPeer("jslabel", 30, {"dnsaddr=/ip4/10.213.0.11/tcp/1/p2p/QmJs"})), FROM_V4, T0);
  // Polling through the probes, announcements and browses that fall due earlier leaves the expiry
  // as the next reason to wake. Without this loop nextWakeup would still name one of those.
  for (TimePoint t = alice.nextWakeup(); t < T0 + seconds(30); t = alice.nextWakeup()) alice.poll(t);
  EXPECT_EQ(alice.nextWakeup(), T0 + seconds(30));
  EXPECT_EQ(alice.knownPeerCount(), 1u);
  // Waking at the reported time must be enough to remove the peer; if the entry outlived it,
  // nextWakeup would keep returning the same moment and the caller would spin.
  alice.poll(T0 + seconds(30));
  EXPECT_EQ(alice.knownPeerCount(), 0u);
}

}  // namespace
}  // namespace varbo::mdns
