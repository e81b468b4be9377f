#pragma once
// The little of multiaddr text that discovery needs (the IP part, the trailing /p2p/<peer id>), the
// host's interface addresses, and the rule deciding which announced addresses may be dialled.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace varbo::mdns {

struct InterfaceAddress {
  std::string name;
  unsigned index = 0;  // the kernel's interface index, for IPv6 multicast
  asio::ip::address address;
  unsigned prefixLength = 0;
  bool loopback = false;
  bool multicast = false;  // up and able to send multicast
};

// The interfaces that are up, with their IPv4 and IPv6 addresses; empty if they cannot be listed.
std::vector<InterfaceAddress> listInterfaces();

// The address of a multiaddr that starts with /ip4/<a> or /ip6/<a>; empty for anything else.
std::optional<asio::ip::address> multiaddrIp(std::string_view multiaddr);

// The multiaddr with its IP part replaced ("/ip4/0.0.0.0/tcp/1" -> "/ip4/10.0.0.2/tcp/1").
std::string withIp(std::string_view multiaddr, const asio::ip::address& ip);

struct P2pAddr {
  std::string addr;    // without the /p2p/ part; may be empty ("/p2p/<id>" alone)
  std::string peerId;  // the text after the last "/p2p/"
};

// Splits "<addr>/p2p/<id>"; empty unless the text starts with '/', the peer ID is 1 to 128 letters
// and digits, and the address has no empty part.
std::optional<P2pAddr> splitP2p(std::string_view text);

// A peer ID text as discovery accepts it: 1 to 128 ASCII letters and digits (base58 or base32 forms).
bool plausiblePeerId(std::string_view peerId);

// Inside the subnet of one of our interfaces other than loopback: the sender of a packet that is on
// our link, and the addresses discovery hands on for dialling. A loopback address counts only when
// `overLoopback` (the announcement itself came over loopback, from this computer). Keeps a forged
// announcement from steering our connections at other networks or at this computer's own services.
bool isOnLink(const asio::ip::address& ip, const std::vector<InterfaceAddress>& interfaces);
bool isDiallable(const asio::ip::address& ip, const std::vector<InterfaceAddress>& interfaces, bool overLoopback);

}  // namespace varbo::mdns
