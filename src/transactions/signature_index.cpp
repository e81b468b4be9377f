/*
 * Finds ledger positions by signature with linear probing over a power-of-two table. Slots hold
 * positions alone, so each key comparison reads the caller's entries. Dropped positions leave GONE
 * marks to keep probe chains whole; insert() reuses them and rebuild() sweeps them out. An index
 * holding nothing has no slots until the first insert().
 */
#include "transactions/signature_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace varbo {

size_t SignatureIndex::home(const Signature& signature) const {
  // Signatures are uniformly random; their first bytes are a hash already.
  uint64_t h;
  std::memcpy(&h, signature.data(), sizeof h);
  return static_cast<size_t>(h) & (slots_.size() - 1);
}

std::optional<uint32_t> SignatureIndex::find(const Signature& signature, std::span<const Transaction> entries) const {
  // Also covers the table without slots, where the mask would wrap round.
  if (used_ == 0) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(signature);; i = (i + 1) & mask) {
    uint32_t at = slots_[i];
    if (at == EMPTY) return std::nullopt;
    if (at != GONE && entries[at].signature == signature) return at;
  }
}

// With 16 slots the ninth signature finds 2 * 9 > 16 and rebuilds to bit_ceil(5 * 9 / 2 = 22) =
// 32.
void SignatureIndex::insert(uint32_t at, std::span<const Transaction> entries) {
  // At most half full, counting dropped slots, so that probes stay short and always meet an empty one.
  if (2 * (used_ + gone_ + 1) > slots_.size()) rebuild(std::bit_ceil(std::max<size_t>(16, 5 * (used_ + 1) / 2)), entries);
  const Signature& signature = entries[at].signature;
  const size_t mask = slots_.size() - 1;
  size_t reuse = SIZE_MAX;
  size_t i = home(signature);
  for (;; i = (i + 1) & mask) {
    uint32_t held = slots_[i];
    if (held == EMPTY) break;
    if (held == GONE) {
      // The first dropped slot is just remembered: the signature may still sit further along the
      // chain, and taking this slot at once would index it twice.
      if (reuse == SIZE_MAX) reuse = i;
    } else if (entries[held].signature == signature) {
      return;
    }
  }
  if (reuse != SIZE_MAX) {
    i = reuse;
    --gone_;
  }
  slots_[i] = at;
  ++used_;
}

void SignatureIndex::dropFrom(uint32_t first, std::span<const Transaction> entries) {
  if (used_ == 0) return;
  for (uint32_t& at : slots_) {
    if (at != EMPTY && at != GONE && at >= first) {
      at = GONE;
      --used_;
      ++gone_;
    }
  }
  if (used_ == 0) {
    clear();
  } else if (gone_ > used_) {
    // The same capacity still helps, as the GONE marks go. Positions from `first` on are marked by
    // now, so the rebuild reads only entries before it.
    rebuild(slots_.size(), entries);
  }
}

void SignatureIndex::clear() {
  slots_ = {};
  used_ = 0;
  gone_ = 0;
}

void SignatureIndex::rebuild(size_t capacity, std::span<const Transaction> entries) {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(capacity, EMPTY);
  used_ = 0;
  gone_ = 0;
  const size_t mask = capacity - 1;
  // Positions held are distinct signatures already: each only needs an empty slot.
  for (uint32_t at : old) {
    if (at == EMPTY || at == GONE) continue;
    size_t i = home(entries[at].signature);
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = at;
    ++used_;
  }
}

}  // namespace varbo
