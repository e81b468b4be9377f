// Multiaddr and peer ID decoding from outside bytes and text: anything decoded must print and
// re-encode to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

using namespace varbo;
using namespace varbo::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto addr = Multiaddr::fromBytes(bytes)) {
    if (addr->toBytes() != std::vector<uint8_t>(bytes.begin(), bytes.end())) std::abort();
    auto again = Multiaddr::parse(addr->toString());
    if (!again || !(*again == *addr)) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = Multiaddr::parse(text)) {
    auto again = Multiaddr::fromBytes(addr->toBytes());
    if (!again || !(*again == *addr)) std::abort();
  }
  if (auto id = PeerId::parse(text)) {
    if (PeerId::parse(id->toString()) != *id || PeerId::parse(id->toCid()) != *id) std::abort();
  }
  if (auto id = PeerId::fromMultihash(bytes)) (void)id->inlinedKey();
  return 0;
}
