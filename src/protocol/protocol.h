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
#include <functional>
#include <string>

#include "logger/logger.h"
#include "protocol/byte_stream.h"
#include "protocol/ledger_access.h"
#include "settings/settings.h"
#include "util/result.h"

namespace varbo {

inline constexpr std::string_view PROTOCOL_V1 = "/varbo/1";

// Size of the reader's and the writer's buffer of one exchange. The answering side reads as many
// requests as its buffer holds and flushes its answers when none is left or its buffer is full: at
// 4 KiB, a transfer of 100,000 transactions cost each side about 13,000 sends or reads and the
// wake-ups behind them.
inline constexpr size_t STREAM_BUFFER_SIZE = 64 * 1024;

// A protocol line, "\n" included, fits in this many bytes: the canonical transaction form's own
// line limit, which is also far above the longest other line (a 128-digit signature request).
inline constexpr size_t MAX_PROTOCOL_LINE = 65536;
// Lines of one transaction text before its "over": a canonical text has at most six (D, F, V, A, T,
// S), so two more leave room without letting a peer stream lines into one block for ever.
inline constexpr size_t MAX_TRANSACTION_LINES = 8;
// Signatures the other side may announce in one list: ten times a very large collection's ledger
// (a million transactions), and a count above it is refused before any line is read.
inline constexpr uint64_t MAX_LISTED_SIGNATURES = 10'000'000;
// Memory an exchange may hold for what the other side makes it keep: the signatures a captain is
// to fetch and the transactions received and not yet evaluated, counted as the objects they are
// parsed into (see the costs in protocol.cpp), not as their text. A household catalogue moves a few
// thousand transactions at once, some hundreds of bytes each. Half of it holds over 400,000
// signatures to fetch, and a longer list is fetched over several cycles; the transactions are
// evaluated in batches as they arrive, so a new computer can fetch a catalogue of any size.
inline constexpr size_t MAX_EXCHANGE_MEMORY = size_t{64} << 20;
// What one pending item costs against that budget. While the list is read, a signature to fetch
// holds up to four slots of 4 bytes in the table that finds repeats (a power of two at least twice
// what it may hold, all reserved at once); until the last one has arrived, it is kept as its 64 bytes
// in the list of what to fetch, reserved at once as well.
inline constexpr size_t LISTED_SIGNATURE_COST = 4 * sizeof(uint32_t);
inline constexpr size_t PENDING_SIGNATURE_COST = LISTED_SIGNATURE_COST + sizeof(Signature);
// A parsed transaction: the record twice over (a vector keeps up to as much again in reserve) and the
// bytes its texts hold outside it.
size_t pendingTransactionCost(const Transaction& t);
// Each line must arrive whole within this long of our starting to wait for it: conforming sides
// answer at once, and the longest silence is one side's evaluation of a large batch, which takes
// seconds. Bytes trickling in do not extend it.
inline constexpr std::chrono::milliseconds IDLE_LIMIT = std::chrono::minutes(10);
// From the greeting to the verified challenge response: both sides speak at once and nothing in
// between waits for a person or the ledger, so a conforming pair needs well under a second.
inline constexpr std::chrono::milliseconds AUTHENTICATION_TIME_LIMIT = std::chrono::seconds(30);
// Lines of the other side's introduction, its "challenge" line included: a conforming one has three.
inline constexpr size_t MAX_INTRODUCTION_LINES = 16;
// A captain ends the exchange when this many cycles in a row changed neither its version nor the
// other side's: a conforming exchange changes something in every cycle but the last.
inline constexpr int MAX_CYCLES_WITHOUT_PROGRESS = 3;
// "get-transaction" requests the captain writes ahead of the answers. Their bytes (about 150 each,
// 77 KB in all) must fit in the stream's buffering towards the other side (a muxed stream's window
// is 256 KiB), or both sides could block on writes.
inline constexpr size_t GET_WINDOW = 512;

// The bounds of one exchange; tests lower them to reach them quickly.
struct ProtocolLimits {
  size_t maxLineBytes = MAX_PROTOCOL_LINE;
  size_t maxTransactionLines = MAX_TRANSACTION_LINES;
  uint64_t maxListedSignatures = MAX_LISTED_SIGNATURES;
  size_t memoryBudget = MAX_EXCHANGE_MEMORY;
  std::chrono::milliseconds authenticationTimeLimit = AUTHENTICATION_TIME_LIMIT;
  size_t maxIntroductionLines = MAX_INTRODUCTION_LINES;
  int maxCyclesWithoutProgress = MAX_CYCLES_WITHOUT_PROGRESS;
  size_t getWindow = GET_WINDOW;
};

class SyncProtocol {
 public:
  // `settings` gives the keys, read at the start of each exchange; everything must outlive this.
  SyncProtocol(const Settings& settings, LedgerAccess& ledger, Logger& protocolLogger,
               ProtocolLimits limits = {});

  // Called on the exchange's thread once the other side has proved its key and been accepted, with
  // that key in hexadecimal, before the reconciliation starts.
  using AuthenticatedFn = std::function<void(const std::string& otherPublicKey)>;

  // Runs one whole exchange on `other` (made with IDLE_LIMIT and STREAM_BUFFER_SIZE by the caller).
  // Returns success when it ended as the protocol foresees (the ledgers agree, or either side said
  // goodbye where it may), otherwise the error that ended it. Never closes the stream: the caller
  // logs the result and closes it.
  [[nodiscard]] Status runProtocolV1(BufferedStream& other, bool iAmTheCaptain,
                                     const AuthenticatedFn& authenticated = {});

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
