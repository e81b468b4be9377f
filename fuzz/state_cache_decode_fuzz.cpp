// The state cache decoder on arbitrary bytes: it fails cleanly or gives a State that encodes and
// decodes to itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transactions/state_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = varbo::decodeStateCache(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  auto bytes = varbo::encodeStateCache(*decoded);
  if (!bytes) std::abort();
  auto again = varbo::decodeStateCache(*bytes);
  if (!again || !(again->state == decoded->state) || again->versionSignature != decoded->versionSignature) std::abort();
  return 0;
}
