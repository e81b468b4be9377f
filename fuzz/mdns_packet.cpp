// Multicast-DNS datagrams from the network: the decoder must refuse or accept without reading out of
// bounds, what it accepts must encode back to a fixed point, and the discovery engine must digest it.

#include <cstdint>
#include <cstdlib>

#include "p2p/mdns/discovery_engine.h"
#include "p2p/mdns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varbo::mdns;
  std::span<const uint8_t> bytes(data, size);
  auto message = decodeMessage(bytes);
  if (message) {
    if (auto once = encodeMessage(*message)) {
      auto again = decodeMessage(*once);
      if (!again) std::abort();
      auto twice = encodeMessage(*again);
      if (!twice || *twice != *once) std::abort();
    }
  }
  DiscoveryEngine engine(EngineConfig{"/varbo/1", "12D3KooWFuzz", {"/ip4/10.0.0.1/tcp/4001"}}, 1);
  InterfaceAddress eth;
  eth.name = "eth0";
  eth.address = asio::ip::make_address("10.0.0.1");
  eth.prefixLength = 24;
  engine.setInterfaces({eth});
  TimePoint now{};
  engine.start(now);
  asio::ip::udp::endpoint from(asio::ip::make_address("10.0.0.2"), size % 2 ? MDNS_PORT : 40000);
  auto outcome = engine.receive(bytes, from, now);
  for (const auto& peer : outcome.found) {
    if (peer.peerId.empty() || peer.addrs.empty()) std::abort();
  }
  for (const auto& reply : outcome.replies) {
    if (!decodeMessage(reply.bytes)) std::abort();
  }
  return 0;
}
