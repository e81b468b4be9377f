// The resource manager's handshake slots and refusal lines, driven by hand without threads, and the
// test of an address against our own subnets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/local_networks.h"
#include "p2p/resource_manager.h"

namespace varbo::p2p {
namespace {

using Clock = std::chrono::steady_clock;

struct Log {
  std::vector<std::string> lines;
  ResourceManager::LogSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

bool local(const std::string& address) { return address.starts_with("192.168.1."); }

TEST(HandshakeSlots, StrangersLeaveTheShareOfOurSubnets) {
  ResourceLimits limits;
  limits.handshakes = 8;
  limits.addrHandshakes = 3;
  limits.localHandshakes = 3;
  Log log;
  auto rm = ResourceManager::create(limits, log.sink(), local);
  std::vector<ResourceManager::Grant> held;
  struct Step {
    std::string address;
    const char* refusal;  // nullptr: granted
  };
  const Step steps[] = {
      {"203.0.113.1", nullptr},
      {"203.0.113.1", nullptr},
      {"203.0.113.1", nullptr},
      {"203.0.113.1", "it has 3 handshakes in progress"},
      {"203.0.113.2", nullptr},
      {"::ffff:203.0.113.3", nullptr},
      // Five from off our subnets: the other three slots are ours.
      {"203.0.113.4", "the 5 handshake slots for addresses off our subnets are taken"},
      {"192.168.1.20", nullptr},
      {"192.168.1.20", nullptr},
      {"192.168.1.21", nullptr},
      {"192.168.1.22", "all 8 handshake slots are taken"},
  };
  for (const auto& s : steps) {
    auto slot = rm->openHandshake(s.address);
    if (!s.refusal) {
      ASSERT_TRUE(slot) << s.address << ": " << slot.error().text();
      held.push_back(std::move(*slot));
    } else {
      ASSERT_FALSE(slot) << s.address;
      EXPECT_NE(slot.error().text().find(s.refusal), std::string::npos) << slot.error().text();
    }
  }
  EXPECT_EQ(rm->usage().handshakes, 8u);
  EXPECT_EQ(rm->usage().handshakesOffSubnet, 5u);
  // A local slot given back goes to a local address only; a stranger's to anyone.
  held.erase(held.end() - 1);
  EXPECT_FALSE(rm->openHandshake("203.0.113.9"));
  held.erase(held.begin());
  EXPECT_TRUE(rm->openHandshake("203.0.113.9"));
  held.clear();
  EXPECT_EQ(rm->usage().handshakes, 0u);
  EXPECT_EQ(rm->usage().handshakesOffSubnet, 0u);

  // Our own computers may take every slot.
  for (int i = 0; i < 8; ++i) {
    auto slot = rm->openHandshake("192.168.1." + std::to_string(30 + i));
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(rm->openHandshake("192.168.1.99"));
}

TEST(HandshakeSlots, WithoutASubnetTestEveryAddressIsOurs) {
  ResourceLimits limits;
  limits.handshakes = 4;
  limits.localHandshakes = 3;
  auto rm = ResourceManager::create(limits);
  std::vector<ResourceManager::Grant> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = rm->openHandshake("203.0.113." + std::to_string(i));
    ASSERT_TRUE(slot) << slot.error().text();
    held.push_back(std::move(*slot));
  }
}

TEST(RefusalLog, AFloodFromManyAddressesWritesAFewLinesAndASum) {
  ResourceLimits limits;
  limits.handshakes = 0;  // every handshake is refused
  Log log;
  Clock::time_point now = Clock::now();
  auto rm = ResourceManager::create(limits, log.sink(), {}, [&] { return now; });
  auto flood = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      EXPECT_FALSE(rm->openHandshake("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    }
  };
  flood(0, 2000);
  ASSERT_EQ(log.lines.size(), RM_LOG_BURST);
  EXPECT_EQ(log.lines[0], "Refused a connection with address 10.1.0.0: all 0 handshake slots are taken.");
  EXPECT_EQ(rm->usage().refusals, 2000u);

  // The sum comes once the window is over, whether or not more refusals come.
  now += RM_LOG_WINDOW - std::chrono::seconds(1);
  rm->flushLog();
  EXPECT_EQ(log.lines.size(), RM_LOG_BURST);
  now += std::chrono::seconds(1);
  rm->flushLog();
  ASSERT_EQ(log.lines.size(), RM_LOG_BURST + 1);
  EXPECT_EQ(log.lines.back(), "And " + std::to_string(2000 - RM_LOG_BURST) + " more refused.");
  rm->flushLog();
  EXPECT_EQ(log.lines.size(), RM_LOG_BURST + 1);

  // A new window: new addresses are logged again; those just logged are still quiet for a while.
  flood(0, 5);
  EXPECT_EQ(log.lines.size(), RM_LOG_BURST + 1);
  flood(5000, 2000);
  EXPECT_EQ(log.lines.size(), 2 * RM_LOG_BURST + 1);
  // A window with nothing left unlogged ends without a sum.
  now += RM_LOG_WINDOW;
  flood(9000, 3);
  ASSERT_EQ(log.lines.size(), 2 * RM_LOG_BURST + 5);
  EXPECT_EQ(log.lines[2 * RM_LOG_BURST + 1], "And " + std::to_string(2000 - RM_LOG_BURST) + " more refused.");
  now += RM_LOG_WINDOW;
  rm->flushLog();
  EXPECT_EQ(log.lines.size(), 2 * RM_LOG_BURST + 5);
}

TEST(LocalNetworks, AddressesOnOurSubnets) {
  const std::vector<LocalNetwork> ours{
      {asio::ip::make_address("192.168.1.17"), 24},
      {asio::ip::make_address("10.8.0.1"), 32},
      {asio::ip::make_address("127.0.0.1"), 8},
      {asio::ip::make_address("fd00:5eb0::3"), 64},
      {asio::ip::make_address("fe80::1"), 64},
  };
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.1", true},
      {"192.168.1.255", true},
      {"192.168.2.1", false},
      {"::ffff:192.168.1.9", true},
      {"10.8.0.1", true},
      {"10.8.0.2", false},
      {"127.5.6.7", true},
      {"fd00:5eb0::99", true},
      {"fd00:5eb0:0:1::99", false},
      {"fe80::abcd", true},
      {"2001:db8::1", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onLocalNetwork(asio::ip::make_address(c.address), ours), c.local) << c.address;
  }
  EXPECT_TRUE(onLocalNetwork(asio::ip::make_address("203.0.113.5"), std::vector<LocalNetwork>{{asio::ip::make_address("0.0.0.0"), 0}}));
  EXPECT_FALSE(onLocalNetwork(asio::ip::make_address("203.0.113.5"), {}));

  // This machine's loopback is always among its networks; text that is no address never is.
  LocalNetworkCache cache(std::chrono::seconds(10));
  EXPECT_TRUE(cache.contains("127.0.0.1"));
  EXPECT_FALSE(cache.contains("/ip4/1.2.3.4/tcp/1/p2p-circuit"));
}

}  // namespace
}  // namespace varbo::p2p
