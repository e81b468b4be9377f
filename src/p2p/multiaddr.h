#pragma once
// Multiaddrs in text ("/ip4/1.2.3.4/tcp/4001/p2p/12D3...") and binary form. Every protocol below
// parses and prints; which ones can be dialled is the transports' business (today TCP over ip4/ip6).
// Immutable values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/peer_id.h"
#include "util/result.h"

namespace varbo::p2p {

namespace proto {
inline constexpr uint32_t IP4 = 0x04;
inline constexpr uint32_t TCP = 0x06;
inline constexpr uint32_t UDP = 0x0111;
inline constexpr uint32_t IP6 = 0x29;
inline constexpr uint32_t IP6ZONE = 0x2a;
inline constexpr uint32_t DNS = 0x35;
inline constexpr uint32_t DNS4 = 0x36;
inline constexpr uint32_t DNS6 = 0x37;
inline constexpr uint32_t DNSADDR = 0x38;
inline constexpr uint32_t P2P = 0x01a5;
inline constexpr uint32_t P2P_CIRCUIT = 0x0122;
inline constexpr uint32_t QUIC = 0x01cc;
inline constexpr uint32_t QUIC_V1 = 0x01cd;
inline constexpr uint32_t WS = 0x01dd;
inline constexpr uint32_t WSS = 0x01de;
inline constexpr uint32_t TLS = 0x01c0;
inline constexpr uint32_t SNI = 0x01c1;
inline constexpr uint32_t NOISE = 0x01c6;
inline constexpr uint32_t WEBTRANSPORT = 0x01d1;
}  // namespace proto

// Bound on a multiaddr we decode from text or bytes; real addresses are well under 200 bytes.
inline constexpr size_t MAX_MULTIADDR_BYTES = 1024;

struct MultiaddrComponent {
  uint32_t code;
  std::vector<uint8_t> value;  // binary value without its length prefix
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  [[nodiscard]] static Result<Multiaddr> parse(std::string_view text);
  [[nodiscard]] static Result<Multiaddr> fromBytes(std::span<const uint8_t> bytes);
  // "/ip4/a.b.c.d/tcp/port" or "/ip6/.../tcp/port" from raw address bytes (4 or 16) and a port.
  static Multiaddr fromIpTcp(std::span<const uint8_t> address, uint16_t port);
  // "/ip4/a.b.c.d/udp/port/quic-v1" or its ip6 form.
  static Multiaddr fromIpQuic(std::span<const uint8_t> address, uint16_t port);

  std::string toString() const;
  std::vector<uint8_t> toBytes() const;
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // The peer ID of the last /p2p/ component, if any.
  std::optional<PeerId> peerId() const;
  // This address with `other`'s components appended.
  Multiaddr encapsulate(const Multiaddr& other) const;
  Multiaddr withPeerId(const PeerId& id) const;
  // This address without a trailing /p2p/ component.
  Multiaddr withoutPeerId() const;

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace varbo::p2p
