// The PublicKey protobuf decoder (every key type) and signature verification on what it accepts.

#include <cstdint>
#include <cstdlib>

#include "p2p/keys.h"
#include "p2p/peer_id.h"

using namespace varbo;
using namespace varbo::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = PublicKey::fromProtobuf(std::span(data, size));
  if (!key) return 0;
  auto again = PublicKey::fromProtobuf(key->toProtobuf());
  if (!again || !(*again == *key)) std::abort();
  uint8_t message[3] = {1, 2, 3};
  (void)key->verify(message, std::span(data, size));
  (void)PeerId::fromPublicKey(*key).matches(*key);
  return 0;
}
