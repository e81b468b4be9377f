// A WebSocket fed whatever a peer might send. The first byte picks the part under test: the
// listener's upgrade (request, then frames), the dialler's reading of the upgrade answer, or the
// frame reader of either side alone; the rest is the peer's bytes. Whatever comes through is read
// to its end, with a write now and then so answers to pings and close frames go out too.

#include <cstdint>

#include "fuzz/script.h"
#include "p2p/ws_conn.h"

using namespace varbo;
using namespace varbo::p2p;

namespace {
using fuzzing::Script;

void drain(WsConn& conn) {
  uint8_t buf[512];
  for (int i = 0;; ++i) {
    auto n = conn.read(buf);
    if (!n || *n == 0) break;
    if (i % 8 == 0) (void)conn.write(std::span(buf, *n));
  }
  (void)conn.closeWrite();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto script = std::make_unique<Script>(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto conn = WsConn::accept(std::move(script), Multiaddr{})) drain(**conn);
      break;
    case 1:
      // The answer cannot carry the accept value of a random key, so this reaches its parsing only.
      (void)WsConn::connect(std::move(script), nullptr, "peer", Multiaddr{});
      break;
    default: {
      WsConn conn(std::move(script), nullptr, data[0] % 4 == 3, Multiaddr{}, Multiaddr{}, {});
      drain(conn);
    }
  }
  return 0;
}
