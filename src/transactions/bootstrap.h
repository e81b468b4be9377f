#pragma once
// The two ways a computer enters a collection on its first start, shared by the window and the
// command line. Neither announces anything: the caller finishes the bootstrap (SCBootstrapped |
// SCTransactions | SCSettings) once the change is complete.

#include <string_view>

#include "settings/settings.h"
#include "transactions/ledger.h"
#include "util/result.h"

namespace varbo {

// Founds a new collection: the current public key becomes the root key, a new key pair is made,
// the root signs the user change that makes the new key an Admin, the ledger evaluates it, and the
// settings take the new pair (replaced whole, so concurrent readers never see half a key).
// Fails only when no key pair can be generated ("Failed to generate key on startup!"), which the
// caller treats as fatal.
[[nodiscard]] Status foundCollection(Settings& settings, Ledger& ledger);

// Joins an existing collection whose root key is typed as hexadecimal or words. Fails with
// "Invalid root key: %s" naming the decoder's error; the settings stay unchanged then.
[[nodiscard]] Status joinCollection(Settings& settings, std::string_view rootKeyText);

}  // namespace varbo
