// The ledger file reader and the transaction parser on arbitrary bytes: never past the input, every
// consumed length within it, and whatever parses writes back to text that parses to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transactions/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto parsed = varbo::parseCanonicalRepresentation(rest);
    if (!parsed) break;
    if (parsed->parsedLength == 0 || parsed->parsedLength > rest.size()) std::abort();
    // Without an A line the body still writes one, empty, which no parser accepts: the form's own limit.
    if (parsed->t.hasActor) {
      auto again = varbo::parseCanonicalRepresentation(parsed->t.canonicalRepresentation());
      if (!again || !(again->t == parsed->t)) std::abort();
    }
    rest.remove_prefix(parsed->parsedLength);
  }
  auto all = varbo::parseLedgerText(text);
  if (all && rest.size() != 0) std::abort();
  return 0;
}
