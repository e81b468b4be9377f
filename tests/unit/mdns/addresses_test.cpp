#include "p2p/mdns/addresses.h"

#include <gtest/gtest.h>

namespace varbo::mdns {
namespace {

TEST(Addresses, IpPartOfAMultiaddr) {
  EXPECT_EQ(multiaddrIp("/ip4/10.0.0.2/tcp/4001"), asio::ip::make_address("10.0.0.2"));
  EXPECT_EQ(multiaddrIp("/ip6/fd00::1/tcp/1"), asio::ip::make_address("fd00::1"));
  EXPECT_EQ(multiaddrIp("/ip4/127.0.0.1"), asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(multiaddrIp("/ip4/10.0.0.256/tcp/1"));
  EXPECT_FALSE(multiaddrIp("/ip6/fe80::1%eth0/tcp/1"));
  EXPECT_FALSE(multiaddrIp("/dns4/example.local/tcp/1"));
  EXPECT_FALSE(multiaddrIp("ip4/10.0.0.2"));
  EXPECT_EQ(withIp("/ip4/0.0.0.0/tcp/7", asio::ip::make_address("10.1.2.3")), "/ip4/10.1.2.3/tcp/7");
  EXPECT_EQ(withIp("/ip6/::/tcp/7", asio::ip::make_address("fd00::5")), "/ip6/fd00::5/tcp/7");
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
  ASSERT_EQ(split.has_value(), GetParam().ok) << GetParam().text;
  if (split) {
    EXPECT_EQ(split->addr, GetParam().addr);
    EXPECT_EQ(split->peerId, GetParam().id);
  }
}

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
  EXPECT_FALSE(plausiblePeerId(std::string(129, 'a')));
  EXPECT_FALSE(plausiblePeerId("Qm/1"));
}

struct DialCase {
  const char* ip;
  bool diallable;
};

class Diallable : public testing::TestWithParam<DialCase> {};

TEST_P(Diallable, OnlyLocalNetworkAddresses) {
  InterfaceAddress wan;
  wan.name = "eth0";
  wan.address = asio::ip::make_address("203.0.113.7");
  wan.prefixLength = 24;
  InterfaceAddress wan6;
  wan6.name = "eth0";
  wan6.address = asio::ip::make_address("2001:db8:1::7");
  wan6.prefixLength = 64;
  EXPECT_EQ(isDiallable(asio::ip::make_address(GetParam().ip), {wan, wan6}), GetParam().diallable) << GetParam().ip;
}

INSTANTIATE_TEST_SUITE_P(
    Ips, Diallable,
    testing::Values(DialCase{"127.0.0.1", true}, DialCase{"127.9.9.9", true}, DialCase{"::1", true},
                    DialCase{"10.200.0.1", true}, DialCase{"172.16.0.1", true}, DialCase{"172.31.255.255", true},
                    DialCase{"172.32.0.1", false}, DialCase{"192.168.1.1", true}, DialCase{"192.169.1.1", false},
                    DialCase{"169.254.3.4", true}, DialCase{"fd00:5eb0::1", true}, DialCase{"fc00::1", true},
                    DialCase{"fe80::1", true}, DialCase{"::ffff:192.168.0.1", true}, DialCase{"::ffff:8.8.8.8", false},
                    DialCase{"203.0.113.200", true}, DialCase{"203.0.114.1", false},
                    DialCase{"2001:db8:1::99", true}, DialCase{"2001:db8:2::1", false}, DialCase{"8.8.8.8", false},
                    DialCase{"0.0.0.0", false}, DialCase{"224.0.0.251", false}, DialCase{"ff02::fb", false}));

}  // namespace
}  // namespace varbo::mdns
