#pragma once
// Sync protocol version 1: one exchange between two computers of a collection on one stream. Both
// sides greet, introduce themselves (root key, public key, challenge), sign each other's challenge
// and check each other; then the side that opened the stream (the captain) compares versions and
// signature lists with the other side and moves the transactions either side lacks.
//
// Every read from the other side is bounded (ProtocolLimits), so no peer can make an exchange hold
// unbounded memory, wait for ever, or cycle without end.
//
// Threads: runProtocolV1 blocks its caller (a dispatch thread) for the whole exchange; several
// exchanges may run at once on different streams with one SyncProtocol. No lock is held while the
// stream is read or written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "logger/logger.h"
#include "protocol/byte_stream.h"
#include "protocol/ledger_access.h"
#include "settings/settings.h"
#include "util/result.h"

namespace varbo {

inline constexpr std::string_view PROTOCOL_V1 = "/varbo/1";

// Size of the reader's and the writer's buffer of one exchange.
inline constexpr size_t STREAM_BUFFER_SIZE = 4096;

// A protocol line, "\n" included, fits in this many bytes: the canonical transaction form's own
// line limit, which is also far above the longest other line (a 128-digit signature request).
inline constexpr size_t MAX_PROTOCOL_LINE = 65536;
// Lines of one transaction text before its "over": a canonical text has at most six (D, F, V, A, T,
// S), so two more leave room without letting a peer stream lines into one block for ever.
inline constexpr size_t MAX_TRANSACTION_LINES = 8;
// Signatures the other side may announce in one list: ten times a very large collection's ledger
// (a million transactions), and a count above it is refused before any line is read.
inline constexpr uint64_t MAX_LISTED_SIGNATURES = 10'000'000;
// Transactions received and not yet evaluated (the other side's cache between flushes, the
// captain's `toGet` and its cache of one cycle): twice a very large collection's ledger.
inline constexpr size_t MAX_PENDING_TRANSACTIONS = 2'000'000;
// Bytes of transaction text received and not yet evaluated: a typical transaction takes a few
// hundred bytes, so a million of them fit several times over, while memory stays bounded.
inline constexpr size_t MAX_PENDING_BYTES = size_t{1} << 30;
// An exchange in which no byte moves for this long ends: conforming sides answer at once, and the
// longest silence is one side's evaluation of a large batch, which takes seconds.
inline constexpr std::chrono::milliseconds IDLE_LIMIT = std::chrono::minutes(10);
// A captain ends the exchange when this many cycles in a row changed neither its version nor the
// other side's: a conforming exchange changes something in every cycle but the last.
inline constexpr int MAX_CYCLES_WITHOUT_PROGRESS = 3;
// "get-transaction" requests the captain writes ahead of the answers. Their bytes (about 150 each)
// must fit in the stream's buffering towards the other side, or both sides could block on writes.
inline constexpr size_t GET_WINDOW = 32;

// The bounds of one exchange; tests lower them to reach them quickly.
struct ProtocolLimits {
  size_t maxLineBytes = MAX_PROTOCOL_LINE;
  size_t maxTransactionLines = MAX_TRANSACTION_LINES;
  uint64_t maxListedSignatures = MAX_LISTED_SIGNATURES;
  size_t maxPendingTransactions = MAX_PENDING_TRANSACTIONS;
  size_t maxPendingBytes = MAX_PENDING_BYTES;
  int maxCyclesWithoutProgress = MAX_CYCLES_WITHOUT_PROGRESS;
  size_t getWindow = GET_WINDOW;
};

class SyncProtocol {
 public:
  // `settings` gives the keys, read at the start of each exchange; everything must outlive this.
  SyncProtocol(const Settings& settings, LedgerAccess& ledger, Logger& protocolLogger,
               ProtocolLimits limits = {});

  // Runs one whole exchange on `other` (made with IDLE_LIMIT and STREAM_BUFFER_SIZE by the caller).
  // Returns success when it ended as the protocol foresees (the ledgers agree, or either side said
  // goodbye where it may), otherwise the error that ended it. Never closes the stream: the caller
  // logs the result and closes it.
  [[nodiscard]] Status runProtocolV1(BufferedStream& other, bool iAmTheCaptain);

  // The reconciliation alone, as if authentication with `otherPublicKey` had just succeeded. For
  // fuzzing and tests of the reconciliation against scripted peers.
  [[nodiscard]] Status reconcileForTesting(BufferedStream& other, bool iAmTheCaptain,
                                           const std::string& otherPublicKey);

  // A new random version-4 UUID in its 36-character lower-case text form, from the system's secure
  // random source.
  static std::string makeChallenge();

 private:
  const Settings& settings_;
  LedgerAccess& ledger_;
  Logger& log_;
  ProtocolLimits limits_;
};

}  // namespace varbo
