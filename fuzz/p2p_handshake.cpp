// The connection upgrade's parsers of peer bytes: multistream-select messages (as responder) and
// Noise handshake messages (as responder and as initiator, including the libp2p payload).

#include <cstdint>

#include "fuzz/script.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"

using namespace varbo;
using namespace varbo::p2p;

using fuzzing::Script;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    Script script(data, size);
    (void)multistreamHandle(script, [](std::string_view p) { return p == "/noise"; });
  }
  {
    Script script(data, size);
    (void)multistreamSelect(script, {"/noise", "/tls/1.0.0"});
  }
  static const PrivateKey identity = PrivateKey::generateEd25519();
  // As responder: message 1 from the bytes, then message 3 from the same bytes' tail.
  (void)noiseHandshake(std::make_unique<Script>(data, size), identity, false, std::nullopt);
  // As initiator: message 2 from the bytes.
  (void)noiseHandshake(std::make_unique<Script>(data, size), identity, true, std::nullopt);
  return 0;
}
