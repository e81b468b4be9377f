#pragma once
// The networks of this machine's interfaces (address and prefix length), to tell the local
// network's computers from strangers. Internal to the library (it pulls in Asio).

#include <asio/ip/address.hpp>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace varbo::p2p {

struct LocalNetwork {
  asio::ip::address address;
  unsigned prefix = 0;  // bits of `address` that name the network
};

// The networks of the interfaces that are up, loopback included.
std::vector<LocalNetwork> localNetworks();

// Whether `address` lies in one of `networks`; an IPv4 address written as IPv6 (::ffff:a.b.c.d)
// counts as the IPv4 address.
bool onLocalNetwork(const asio::ip::address& address, std::span<const LocalNetwork> networks);

// localNetworks(), read again at most every `refresh` (interfaces come and go), asked by text.
class LocalNetworkCache {
 public:
  explicit LocalNetworkCache(std::chrono::seconds refresh) : refresh_(refresh) {}
  // False for text that is not an IP address (a relayed connection's source, say).
  bool contains(const std::string& address);

 private:
  const std::chrono::seconds refresh_;
  std::mutex mutex_;
  std::vector<LocalNetwork> networks_;
  std::chrono::steady_clock::time_point readAt_{};
};

}  // namespace varbo::p2p
