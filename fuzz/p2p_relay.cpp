// Circuit relay hop and stop messages from outside bytes: as message bodies (anything decoded must
// encode and decode to the same fields) and as what a relay sends on a stream (the reservation,
// connect and stop exchanges must end in a value or an error, never a crash or an unbounded read).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/script.h"
#include "p2p/relay.h"
#include "p2p/varint.h"

using namespace varbo;
using namespace varbo::p2p;
using fuzzing::Script;

namespace {

bool sameLimit(const std::optional<RelayLimit>& a, const std::optional<RelayLimit>& b) {
  return a.has_value() == b.has_value() && (!a || (a->duration == b->duration && a->data == b->data));
}

void checkSame(const RelayMessage& a, const RelayMessage& b) {
  if (a.type != b.type || a.peer != b.peer || a.peerAddrs != b.peerAddrs || a.status != b.status ||
      !sameLimit(a.limit, b.limit) || a.hasReservation != b.hasReservation || a.expire != b.expire ||
      a.reservationAddrs != b.reservationAddrs || a.voucher != b.voucher) {
    std::abort();
  }
}

std::span<const uint8_t> body(const std::vector<uint8_t>& framed) {
  auto length = readVarint(framed);
  if (!length) std::abort();
  return std::span(framed).subspan(length->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto hop = parseHopMessage(bytes)) {
    auto again = parseHopMessage(body(encodeHopMessage(*hop)));
    if (!again) std::abort();
    checkSame(*hop, *again);
  }
  if (auto stop = parseStopMessage(bytes)) {
    auto again = parseStopMessage(body(encodeStopMessage(*stop)));
    if (!again) std::abort();
    checkSame(*stop, *again);
  }
  {
    Script in(data, size);
    (void)requestReservation(in);
  }
  {
    Script in(data, size);
    (void)answerStop(in);
  }
  {
    Script in(data, size);
    static const PeerId target = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
    (void)requestRelayedConnection(in, target);
  }
  return 0;
}
