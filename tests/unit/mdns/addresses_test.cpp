/*
 * Checks the address helpers that peer discovery relies on: reading and replacing the IP part of a
 * multiaddr, cutting the peer ID off its end, listing the machine's interfaces, and deciding which
 * addresses may be dialled and which senders count as on-link. The text helpers are tested with
 * good and malformed strings, while the two subnet decisions run against a made-up interface list.
 * Only the listing test looks at the real machine, so it needs a loopback interface that is up.
 */
#include "p2p/mdns/addresses.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace varbo::mdns {
namespace {

TEST(Addresses, IpPartOfAMultiaddr) {
  EXPECT_EQ(multiaddrIp("/ip4/10.0.0.2/tcp/4001"), asio::ip::make_address("10.0.0.2"));
  EXPECT_EQ(multiaddrIp("/ip6/fd00::1/tcp/1"), asio::ip::make_address("fd00::1"));
  EXPECT_EQ(multiaddrIp("/ip4/127.0.0.1"), asio::ip::make_address("127.0.0.1"));
  // 256 does not fit in an octet, and the line after it shows that a zone suffix such as %eth0 is
  // refused too.
  EXPECT_FALSE(multiaddrIp("/ip4/10.0.0.256/tcp/1"));
  EXPECT_FALSE(multiaddrIp("/ip6/fe80::1%eth0/tcp/1"));
  EXPECT_FALSE(multiaddrIp("/dns4/example.local/tcp/1"));
  EXPECT_FALSE(multiaddrIp("ip4/10.0.0.2"));
  // Only the IP component is swapped; the transport and port behind it must survive unchanged.
  EXPECT_EQ(withIp("/ip4/0.0.0.0/tcp/7", asio::ip::make_address("10.1.2.3")), "/ip4/10.1.2.3/tcp/7");
  EXPECT_EQ(withIp("/ip6/::/tcp/7", asio::ip::make_address("fd00::5")), "/ip6/fd00::5/tcp/7");
}

TEST(Addresses, ListsLoopbackWithItsPrefix) {
  bool found = false;
  for (const auto& i : listInterfaces()) {
    if (i.address == asio::ip::make_address("127.0.0.1")) {
      found = true;
      EXPECT_TRUE(i.loopback);
      EXPECT_EQ(i.prefixLength, 8u);
      EXPECT_GT(i.index, 0u);
    }
  }
  EXPECT_TRUE(found);
}

struct SplitCase {
  const char* text;
  bool ok;
  const char* addr;
  const char* id;
};

class SplitP2p : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitP2p, TakesThePeerIdOffTheEnd) {
  auto split = splitP2p(GetParam().text);
  // The ASSERT stops a case whose success differs from the expected one, so the comparisons below
  // run only for texts meant to split.
  ASSERT_EQ(split.has_value(), GetParam().ok) << GetParam().text;
  if (split) {
    EXPECT_EQ(split->addr, GetParam().addr);
    EXPECT_EQ(split->peerId, GetParam().id);
  }
}

// A bare /p2p/ID splits into an empty address and the ID. Refused are a text without an ID, an
// empty ID, an ID with a hyphen, an empty component (the double slash), a space inside the address
// and a missing leading slash.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitP2p,
    testing::Values(SplitCase{"/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWabc", true, "/ip4/10.0.0.2/tcp/4001", "12D3KooWabc"},
                    SplitCase{"/p2p/QmXyz", true, "", "QmXyz"},
                    SplitCase{"/ip4/10.0.0.2/tcp/4001", false, "", ""},
                    SplitCase{"/ip4/10.0.0.2/tcp/4001/p2p/", false, "", ""},
                    SplitCase{"/ip4/10.0.0.2/tcp/4001/p2p/12D3-KooW", false, "", ""},
                    SplitCase{"/ip4//tcp/4001/p2p/Qm1", false, "", ""},
                    SplitCase{"/ip4/1.2.3.4/tcp/1 x/p2p/Qm1", false, "", ""},
                    SplitCase{"ip4/10.0.0.2/p2p/Qm1", false, "", ""}));

TEST(Addresses, PeerIdsAreShortAlphanumericTexts) {
  EXPECT_TRUE(plausiblePeerId("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
  EXPECT_FALSE(plausiblePeerId(""));
  // One hundred and twenty-nine characters are too many, whereas the 52 of the ID above are fine.
  EXPECT_FALSE(plausiblePeerId(std::string(129, 'a')));
  EXPECT_FALSE(plausiblePeerId("Qm/1"));
}

struct DialCase {
  const char* ip;
  bool overLoopback;  // the announcement came from this computer
  bool diallable;
};

// The two loopback entries must stay in front: the on-link test erases the first two elements to
// get a machine without loopback.
std::vector<InterfaceAddress> lanInterfaces() {
  auto make = [](const char* name, const char* ip, unsigned prefix, bool loopback) {
    InterfaceAddress i;
    i.name = name;
    i.address = asio::ip::make_address(ip);
    i.prefixLength = prefix;
    i.loopback = loopback;
    return i;
  };
  return {make("lo", "127.0.0.1", 8, true), make("lo", "::1", 128, true), make("eth0", "203.0.113.7", 24, false),
          make("eth0", "2001:db8:1::7", 64, false), make("eth0", "fe80::7", 64, false)};
}

class Diallable : public testing::TestWithParam<DialCase> {};

// Only our own subnets: private ranges we are not on are someone else's network, and loopback is
// this computer's own services unless the announcement itself came from this computer.
TEST_P(Diallable, OnlyAddressesOnOurOwnSubnets) {
  EXPECT_EQ(isDiallable(asio::ip::make_address(GetParam().ip), lanInterfaces(), GetParam().overLoopback),
            GetParam().diallable)
      << GetParam().ip << (GetParam().overLoopback ? " over loopback" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Ips, Diallable,
    testing::Values(DialCase{"127.0.0.1", false, false}, DialCase{"127.0.0.1", true, true},
                    DialCase{"127.9.9.9", true, true}, DialCase{"::1", false, false}, DialCase{"::1", true, true},
                    DialCase{"::ffff:127.0.0.1", false, false}, DialCase{"10.200.0.1", false, false},
                    DialCase{"10.200.0.1", true, false}, DialCase{"172.16.0.1", false, false},
                    DialCase{"192.168.1.1", false, false}, DialCase{"169.254.3.4", false, false},
                    DialCase{"fd00:5eb0::1", false, false}, DialCase{"fe80::1", false, true},
                    DialCase{"::ffff:203.0.113.9", false, true}, DialCase{"::ffff:8.8.8.8", false, false},
                    DialCase{"203.0.113.200", false, true}, DialCase{"203.0.113.200", true, true},
                    DialCase{"203.0.114.1", false, false}, DialCase{"2001:db8:1::99", false, true},
                    DialCase{"2001:db8:2::1", false, false}, DialCase{"8.8.8.8", false, false},
                    DialCase{"0.0.0.0", true, false}, DialCase{"224.0.0.251", false, false},
                    DialCase{"ff02::fb", false, false}),
    [](const testing::TestParamInfo<DialCase>& info) {
      std::string name = info.param.ip;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name + (info.param.overLoopback ? "_over_loopback" : "");
    });

TEST(Addresses, OnLinkSendersAreOnOurSubnetsOrLoopback) {
  auto interfaces = lanInterfaces();
  EXPECT_TRUE(isOnLink(asio::ip::make_address("203.0.113.1"), interfaces));
  EXPECT_TRUE(isOnLink(asio::ip::make_address("fe80::99"), interfaces));
  EXPECT_TRUE(isOnLink(asio::ip::make_address("127.0.0.1"), interfaces));
  EXPECT_FALSE(isOnLink(asio::ip::make_address("198.51.100.1"), interfaces));
  EXPECT_FALSE(isOnLink(asio::ip::make_address("10.0.0.1"), interfaces));
  EXPECT_FALSE(isOnLink(asio::ip::make_address("2001:db8:2::1"), interfaces));
  // Without a loopback interface up, nothing claims to come from it.
  interfaces.erase(interfaces.begin(), interfaces.begin() + 2);
  EXPECT_FALSE(isOnLink(asio::ip::make_address("127.0.0.1"), interfaces));
}

}  // namespace
}  // namespace varbo::mdns
