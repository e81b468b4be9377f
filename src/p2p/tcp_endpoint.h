#pragma once
// Conversions between Asio TCP (and, for QUIC, UDP) endpoints and multiaddrs. Internal to the library
// (it pulls in Asio).

#include <asio/ip/tcp.hpp>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "p2p/multiaddr.h"

namespace varbo::p2p {

inline Multiaddr multiaddrOf(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return Multiaddr::fromIpTcp(b, ep.port());
  }
  auto b = addr.to_v6().to_bytes();
  return Multiaddr::fromIpTcp(b, ep.port());
}

// The IP endpoint (Asio TCP or UDP) of an address of the form /ip4|ip6/<ip>/<port protocol>/<port>
// followed by `tail` (and maybe /p2p/<id>).
template <class Endpoint>
std::optional<Endpoint> ipEndpoint(const Multiaddr& addr, uint32_t portProtocol, std::initializer_list<uint32_t> tail = {}) {
  Multiaddr bare = addr.withoutPeerId();
  const auto& c = bare.components();
  if (c.size() != 2 + tail.size() || c[1].code != portProtocol) return std::nullopt;
  size_t i = 2;
  for (uint32_t code : tail) {
    if (c[i++].code != code) return std::nullopt;
  }
  uint16_t port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].code == proto::IP4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), c[0].value.data(), 4);
    return Endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].code == proto::IP6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c[0].value.data(), 16);
    return Endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

// The TCP endpoint of an address of the form /ip4|ip6/.../tcp/port[/p2p/id].
inline std::optional<asio::ip::tcp::endpoint> tcpEndpoint(const Multiaddr& addr) {
  return ipEndpoint<asio::ip::tcp::endpoint>(addr, proto::TCP);
}

}  // namespace varbo::p2p
