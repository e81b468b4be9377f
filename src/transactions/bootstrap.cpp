/*
 * Founding makes the present public key the root and has it sign in a fresh pair before the
 * settings switch to that pair; joining only stores a decoded root key.
 */
#include "transactions/bootstrap.h"

#include <algorithm>

#include "settings/key_text.h"
#include "transactions/book_edits.h"
#include "util/hex.h"

namespace varbo {

Status foundCollection(Settings& settings, Ledger& ledger) {
  Keys old = settings.keys();
  if (!old.publicKey || !old.privateKey) return fail("Failed to generate key on startup!");
  // Has to come before the evaluation below: the ledger takes the root key from the settings both
  // to judge entries and to start its hash chain.
  settings.setRootKey(*old.publicKey);
  auto pair = generateKeyPair();
  if (!pair) return fail("Failed to generate key on startup!");
  // Signed while the settings still hold the old pair: its actor is the root key.
  auto change = makeUserChange(settings, toHex(pair->first), true, true);
  if (!change) return std::unexpected(change.error());
  ledger.evaluateTransactions(std::move(*change));
  // Read again because `old` was taken before the root key was set.
  Keys next = settings.keys();
  next.publicKey = pair->first;
  next.privateKey = pair->second;
  settings.setKeys(next);
  return {};
}

Status joinCollection(Settings& settings, std::string_view rootKeyText) {
  auto decoded = decodeEncodedBinary(rootKeyText, 32);
  if (!decoded) return fail("Invalid root key: " + decoded.error().text());
  PublicKey root{};
  std::copy(decoded->begin(), decoded->end(), root.begin());
  settings.setRootKey(root);
  return {};
}

}  // namespace varbo
