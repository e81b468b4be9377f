/*
 * Reads the address and prefix length of each IPv4 or IPv6 interface that is up, and tests whether
 * a given address falls inside one of those networks. The cache parses its text first, re-reads
 * the list under its mutex once that is too old, and compares while still holding the lock. If the
 * interfaces cannot be read the list is empty, and no address counts as local.
 */
#include "p2p/local_networks.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace varbo::p2p {

namespace {

unsigned prefixOf(const uint8_t* mask, size_t bytes) {
  unsigned bits = 0;
  for (size_t i = 0; i < bytes; ++i) bits += static_cast<unsigned>(__builtin_popcount(mask[i]));
  return bits;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

template <size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  // A prefix of 20 compares two whole bytes, then the third under 0xf0, and stops. Clamping at 0
  // keeps the unsigned count from wrapping.
  for (size_t i = 0; i < N && prefix > 0; ++i, prefix = prefix >= 8 ? prefix - 8 : 0) {
    unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::vector<LocalNetwork> localNetworks() {
  std::vector<LocalNetwork> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      out.push_back({asio::ip::address_v4(bytes), prefixOf(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      out.push_back({asio::ip::address_v6(bytes), prefixOf(reinterpret_cast<const uint8_t*>(&mask->sin6_addr), 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool onLocalNetwork(const asio::ip::address& address, std::span<const LocalNetwork> networks) {
  auto a = unmapped(address);
  for (const auto& n : networks) {
    auto net = unmapped(n.address);
    if (a.is_v4() && net.is_v4() && samePrefix(a.to_v4().to_bytes(), net.to_v4().to_bytes(), n.prefix)) return true;
    if (a.is_v6() && net.is_v6() && samePrefix(a.to_v6().to_bytes(), net.to_v6().to_bytes(), n.prefix)) return true;
  }
  return false;
}

bool LocalNetworkCache::contains(const std::string& text) {
  std::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return false;
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // The default time point means "not read yet". It needs its own test because the steady clock's
  // epoch is arbitrary, so the age computed from it could be below refresh_.
  if (readAt_ == std::chrono::steady_clock::time_point{} || now - readAt_ >= refresh_) {
    networks_ = localNetworks();
    // Stamped even when the read gave an empty list, so a failure is not retried until refresh_
    // has passed.
    readAt_ = now;
  }
  return onLocalNetwork(address, networks_);
}

}  // namespace varbo::p2p
