/*
 * Lists the addresses of the interfaces that are up, takes apart and rebuilds textual multiaddrs,
 * and decides which IP addresses may be dialled. The text functions check shape only and return
 * nullopt or false on bad input. The dialling decision rests on the interface list the caller
 * passes in, comparing an address with each interface's prefix after unwrapping IPv4 written as
 * IPv6.
 */
#include "p2p/mdns/addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace varbo::mdns {
namespace {

unsigned prefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  unsigned bits = 0;
  for (size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  return bits;
}

template <size_t N>
bool samePrefix(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b, unsigned bits) {
  if (bits > N * 8) bits = N * 8;
  for (size_t i = 0; i < N && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    // The shift is done in int and the cast keeps the low byte: with 4 bits left, 0xFF0 becomes
    // 0xF0.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool inPrefix(const asio::ip::address& ip, const asio::ip::address& net, unsigned bits) {
  if (ip.is_v4() && net.is_v4()) return samePrefix(ip.to_v4().to_bytes(), net.to_v4().to_bytes(), bits);
  if (ip.is_v6() && net.is_v6()) return samePrefix(ip.to_v6().to_bytes(), net.to_v6().to_bytes(), bits);
  return false;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Gives one entry per address, so an interface with several addresses appears several times under
// the same name and index.
std::vector<InterfaceAddress> listInterfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name;
    entry.index = if_nametoindex(it->ifa_name);
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      entry.address = asio::ip::address_v4(bytes);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      // The scope is kept because a link-local address is ambiguous without its interface; prefix
      // comparisons use the bytes alone and ignore it.
      entry.address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    entry.prefixLength = prefixOf(it->ifa_netmask);
    result.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return result;
}

std::optional<asio::ip::address> multiaddrIp(std::string_view multiaddr) {
  bool v4 = multiaddr.starts_with("/ip4/");
  if (!v4 && !multiaddr.starts_with("/ip6/")) return std::nullopt;
  std::string_view rest = multiaddr.substr(5);
  std::string text(rest.substr(0, rest.find('/')));
  asio::error_code error;
  if (v4) {
    auto ip = asio::ip::make_address_v4(text, error);
    if (error) return std::nullopt;
    return asio::ip::address(ip);
  }
  // A zone ("%eth0") belongs in an /ip6zone part, never inside /ip6.
  if (text.find('%') != std::string::npos) return std::nullopt;
  auto ip = asio::ip::make_address_v6(text, error);
  if (error) return std::nullopt;
  return asio::ip::address(ip);
}

std::string withIp(std::string_view multiaddr, const asio::ip::address& ip) {
  std::string_view rest = multiaddr.substr(5);
  size_t slash = rest.find('/');
  std::string tail = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  asio::ip::address plain = ip;
  if (ip.is_v6()) plain = asio::ip::address_v6(ip.to_v6().to_bytes());  // drop the scope
  return (ip.is_v4() ? "/ip4/" : "/ip6/") + plain.to_string() + tail;
}

// Tests only length and alphabet; the id is not decoded, so a true result does not mean it names a
// real key.
bool plausiblePeerId(std::string_view peerId) {
  if (peerId.empty() || peerId.size() > 128) return false;
  for (char c : peerId) {
    if (!isAlnum(c)) return false;
  }
  return true;
}

std::optional<P2pAddr> splitP2p(std::string_view text) {
  if (!text.starts_with('/')) return std::nullopt;
  size_t at = text.rfind("/p2p/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(at + 5);
  if (!plausiblePeerId(id)) return std::nullopt;
  std::string_view addr = text.substr(0, at);
  // Refuses empty components. Text that is just "/p2p/" and an id still passes, with an empty
  // address.
  if (addr.find("//") != std::string_view::npos || addr.ends_with('/')) return std::nullopt;
  for (char c : addr) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
  }
  return P2pAddr{std::string(addr), std::string(id)};
}

bool isOnLink(const asio::ip::address& ip, const std::vector<InterfaceAddress>& interfaces) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return isOnLink(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), interfaces);
  }
  if (ip.is_loopback()) {
    // The loopback interface is the link of a packet from this computer.
    for (const auto& local : interfaces) {
      if (local.loopback) return true;
    }
    return false;
  }
  for (const auto& local : interfaces) {
    // A prefix of 0 must be skipped here, as samePrefix with no bits to compare is true for every
    // address of that family.
    if (!local.loopback && local.prefixLength > 0 && inPrefix(ip, local.address, local.prefixLength)) return true;
  }
  return false;
}

bool isDiallable(const asio::ip::address& ip, const std::vector<InterfaceAddress>& interfaces, bool overLoopback) {
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return isDiallable(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), interfaces, overLoopback);
  }
  // Settled by the caller's flag before isOnLink, which would accept loopback whenever a loopback
  // interface is listed.
  if (ip.is_loopback()) return overLoopback;
  return isOnLink(ip, interfaces);
}

}  // namespace varbo::mdns
