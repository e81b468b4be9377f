#pragma once
// The bit set that announces a change to every subsystem. Lives below every unit so that any unit
// can announce without depending on the program's spine.

#include <cstdint>
#include <functional>

namespace varbo {

struct SubsystemChange {
  uint8_t bits = 0;

  constexpr bool Is(SubsystemChange o) const { return (bits & o.bits) != 0; }
  constexpr SubsystemChange operator|(SubsystemChange o) const { return {static_cast<uint8_t>(bits | o.bits)}; }
  constexpr bool operator==(const SubsystemChange&) const = default;
};

inline constexpr SubsystemChange SCBootstrapped{1};
inline constexpr SubsystemChange SCTransactions{2};
inline constexpr SubsystemChange SCSettings{4};
inline constexpr SubsystemChange SCSearch{8};
inline constexpr SubsystemChange SCState{16};
inline constexpr SubsystemChange SCLog{32};

// Announces a change. Must return at once and never block: callers hold their own locks
// (the ledger lock during an evaluation, a logger's mutex while it writes).
using UpdateFn = std::function<void(SubsystemChange)>;

}  // namespace varbo
