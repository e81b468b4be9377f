#pragma once
// Ledger positions by signature: an open-addressing table of 4-byte positions whose keys are read
// from the entries themselves. A node per entry (as a std::unordered_map keeps) cost about 96
// bytes per transaction; this costs 8 to 16.
//
// Not thread-safe: the ledger holds it under its own lock. Every position stored must name an
// entry of the list passed to the calls, holding the signature it was indexed under.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transactions/transaction.h"

namespace varbo {

class SignatureIndex {
 public:
  // The position indexed for this signature.
  std::optional<uint32_t> find(const Signature& signature, std::span<const Transaction> entries) const;
  // Indexes position `at` unless its signature has a position already (the earlier one stays).
  void insert(uint32_t at, std::span<const Transaction> entries);
  // Forgets every position from `first` on; entries before it must be unchanged.
  void dropFrom(uint32_t first, std::span<const Transaction> entries);
  void clear();
  size_t size() const { return used_; }

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;
  static constexpr uint32_t GONE = UINT32_MAX - 1;
  void rebuild(size_t capacity, std::span<const Transaction> entries);
  size_t home(const Signature& signature) const;

  // EMPTY, GONE (a dropped position; probes go on past it) or a position.
  std::vector<uint32_t> slots_;
  size_t used_ = 0;
  size_t gone_ = 0;
};

}  // namespace varbo
