// Client Initials of distinct QUIC connection attempts, as our dialler sends them, caught before any
// answer: what a peer sends that begins handshakes and never continues them. The QUIC unit tests and
// the hostile peer send them from addresses of their choosing.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "p2p/crypto.h"
#include "p2p/peer_id.h"
#include "p2p/quic_transport.h"

namespace varbo::p2p::testing {

// Fewer than `count` only where no QUIC endpoint can be made.
inline std::vector<std::vector<uint8_t>> clientInitials(size_t count) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  asio::ip::udp::socket catcher(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto dialler = QuicEndpoint::create(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), {}, nullptr);
  std::vector<std::vector<uint8_t>> out;
  if (!dialler) return out;
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  while (out.size() < count) {
    (void)(*dialler)->dial(catcher.local_endpoint(), someone, Clock::now() + std::chrono::milliseconds(50));
    // On a busy machine the attempt may end before its first packet went out: try again.
    for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until && catcher.available() == 0;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (catcher.available() == 0) continue;
    // The first datagram of each attempt; retransmissions of it repeat its connection ID.
    std::vector<uint8_t> first(65536);
    first.resize(catcher.receive(asio::buffer(first)));
    while (catcher.available() > 0) {
      std::vector<uint8_t> ignored(65536);
      catcher.receive(asio::buffer(ignored));
    }
    out.push_back(std::move(first));
  }
  return out;
}

// A Retry packet (QUIC version 1 long header of type 3).
inline bool isRetry(const std::vector<uint8_t>& datagram) {
  return !datagram.empty() && (datagram[0] & 0x80) && ((datagram[0] & 0x30) >> 4) == 3;
}

}  // namespace varbo::p2p::testing
