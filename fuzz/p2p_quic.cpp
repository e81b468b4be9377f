// A listening QUIC endpoint fed datagrams from the bytes: header decoding, connection-ID routing, the
// accept path and a connection's packet handling. Datagrams are length-prefixed (2 bytes, big-endian).
// When the first byte is odd they follow a genuine client Initial (made once by dialling a socket of
// ours), so the endpoint has a connection in its handshake to feed. Answers go to a loopback port.

#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "p2p/quic_transport.h"

using namespace varbo;
using namespace varbo::p2p;

namespace {

// The first datagram our dialler sends: a client Initial with its TLS ClientHello.
std::vector<uint8_t> genuineInitial() {
  asio::io_context io;
  asio::ip::udp::socket catcher(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto dialler = QuicEndpoint::create(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), {}, nullptr);
  if (!dialler) return {};
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  (void)(*dialler)->dial(catcher.local_endpoint(), someone, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  std::vector<uint8_t> out(65536);
  if (catcher.available() == 0) return {};
  out.resize(catcher.receive(asio::buffer(out)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> initial = genuineInitial();
  static auto endpoint = [] {
    QuicOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(200);
    // Bounds the connections left in their handshake across inputs (8 per address).
    options.resources = ResourceManager::create();
    auto made = QuicEndpoint::create(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), options,
                                     [](std::shared_ptr<QuicSession> s) { s->close(); });
    return made ? std::move(*made) : nullptr;
  }();
  if (!endpoint || size == 0) return 0;
  // Port 9 (discard) on loopback: what the endpoint answers goes nowhere.
  const asio::ip::udp::endpoint from(asio::ip::address_v4::loopback(), 9);
  if ((data[0] & 1) && !initial.empty()) endpoint->receiveDatagram(initial, from);
  for (size_t pos = 1; pos + 2 <= size;) {
    size_t length = std::min<size_t>((size_t{data[pos]} << 8) | data[pos + 1], size - pos - 2);
    endpoint->receiveDatagram(std::span(data + pos + 2, length), from);
    pos += 2 + length;
  }
  return 0;
}
