#pragma once
// The catalogue ledger of one computer: the ordered list of accepted transactions with their chain
// hashes, the current State published from it, and the two files that keep them across runs.
//
// Threads: every public method may be called from any thread. blocksLock guards the ledger, its
// hashes and the bookkeeping of the ledger file and is held through a whole evaluation and a whole
// write of the file; stateLock guards only the reference to the current State and is always taken
// after blocksLock. Published States are immutable. `settings`, `log` and `update` must outlive the
// ledger; `update` is called with blocksLock held and must return at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "settings/settings.h"
#include "transactions/book_history.h"
#include "transactions/sha256.h"
#include "transactions/signature_index.h"
#include "transactions/state.h"
#include "transactions/state_cache.h"
#include "transactions/transaction.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/subsystem_change.h"

namespace varbo {

class Ledger {
 public:
  Ledger(Settings& settings, Logger& transactionsLogger, const UpdateFn& update);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The current State (empty, then the cached one, then the evaluated ones). Never null.
  StatePtr state() const EXCLUDES(stateLock);
  // A copy of the book with that id in the current state; the caller owns it.
  std::optional<Book> lookupBook(const std::string& id) const EXCLUDES(stateLock);
  // For a key in lower-case hexadecimal: (admin, found); (false, false) when it has no entry.
  std::pair<bool, bool> lookupUser(const std::string& user) const EXCLUDES(stateLock);

  // Merges the batch into the ordered ledger, drops what is invalid in its place, recomputes the
  // chain from the first changed position, publishes the new State and announces
  // SCTransactions | SCState. Problems with single transactions are logged. Waits for any
  // evaluation or file write in progress.
  void evaluateTransactions(std::vector<Transaction> newTransactions) EXCLUDES(blocksLock, stateLock);
  // The same, with checks[i] the outcome of verifySignature for newTransactions[i] where already
  // known (a transfer checked while it arrived); those are not checked again. A list that does not
  // match the batch entry for entry is ignored.
  void evaluateTransactions(std::vector<Transaction> newTransactions, std::vector<SignatureCheck> checks)
      EXCLUDES(blocksLock, stateLock);
  // A change handed over by a command, which must learn whether it is kept: evaluated as above, but
  // the ledger file is written before the new State is published and announced. When that write
  // fails, the ledger, its hashes and the State are left as they were (nothing outside this call
  // saw the change) and the write's error is returned; the file holds the old ledger or, after a
  // failed append, is rewritten whole by the next write.
  [[nodiscard]] Status evaluateAndWrite(std::vector<Transaction> newTransactions) EXCLUDES(blocksLock, stateLock);

  // The history of one book (every book when absent), newest first, at most `limit` changes (0: all);
  // the books deleted and not back; and the signed transactions that bring a deleted book back
  // (book_history.h). Each reads the ledger under blocksLock, so it waits for an evaluation in progress.
  std::vector<BookChange> bookHistory(const std::optional<std::string>& bookId, size_t limit = 0) const
      EXCLUDES(blocksLock);
  std::vector<DeletedBook> deletedBooks() const EXCLUDES(blocksLock);
  [[nodiscard]] Result<std::vector<Transaction>> restoreBook(const std::string& bookId) const
      EXCLUDES(blocksLock, stateLock);

  // "none" for an empty ledger, else the last chain hash in lower-case hexadecimal. Published with
  // each evaluation's State, so it never waits for an evaluation or a file write in progress.
  std::string currentTransactionVersion() const EXCLUDES(stateLock);
  // Every entry's signature in lower-case hexadecimal, in ledger order.
  std::vector<std::string> allTransactionSignatures() const EXCLUDES(blocksLock);
  // The same signatures as bytes.
  std::vector<Signature> signatureList() const EXCLUDES(blocksLock);
  // The first entry whose lower-case hexadecimal signature is exactly `signature`, or
  // "Transaction not found.". Looked up through an index, not a scan.
  [[nodiscard]] Result<Transaction> lookupTransactionBySignature(std::string_view signature) const EXCLUDES(blocksLock);
  // Appends that entry's canonical text to `out` without copying the entry, or fails as the lookup
  // does and appends nothing. Serving a whole catalogue calls this once per entry.
  [[nodiscard]] Status appendCanonicalBySignature(std::string_view signature, std::string& out) const
      EXCLUDES(blocksLock);

  // Reads the ledger file and evaluates it as one batch; the read's or the parser's error
  // otherwise. Once, at start, when a root key is set. A last entry cut short by a crash during an
  // append is moved to "transactions.unfinished" (or .1, .2, ...) beside the file and the complete
  // ones are kept. When the state cache vouches (with this computer's own signature) for the version
  // that the file's chain reproduces, the file is the one this computer wrote and its signatures are
  // not checked again.
  // A process that does not own the files (a reading command beside a running node, which may be
  // appending right now) passes false: it reads the complete entries and leaves the file alone.
  [[nodiscard]] Status readTransactions(bool setAsideUnfinished = true) EXCLUDES(blocksLock, stateLock);
  // Writes the ledger to its file: by appending when the file holds an unchanged prefix of the
  // ledger (the same bytes a rewrite would give), otherwise by an atomic rewrite.
  [[nodiscard]] Status writeTransactions() EXCLUDES(blocksLock);
  // The change handler: writes the file on SCTransactions and logs a failure.
  void updateTransactions(SubsystemChange change) EXCLUDES(blocksLock);
  // Loads the state cache and publishes it unless an evaluation has already published a State.
  // Failures are only logged.
  void readStateCache() EXCLUDES(stateLock);
  // Writes the current State to the state cache; failures are only logged. When the ledger file
  // is known to hold exactly the entries of that State, the cache also records the file's length and
  // digest, so that a later reader can take the State without reading the ledger (adoptCachedState).
  // Only the process holding the files' lock may call it.
  void writeStateCache() EXCLUDES(blocksLock, stateLock);
  // For a process that only reads the State: when the state cache is sealed by this computer's
  // signature and the ledger file is still exactly the one it records, publishes the cached State
  // and returns true, without reading or evaluating the ledger (which stays empty: its entries,
  // hashes and history are not available then). Otherwise changes nothing and returns false.
  bool adoptCachedState() EXCLUDES(blocksLock, stateLock);
  // Whether the state cache on disk would not give a later reader the current State: missing,
  // unreadable, not sealed, of another version, or recording another ledger file.
  bool stateCacheStale() EXCLUDES(blocksLock, stateLock);

  // For tests and benchmarks.
  std::vector<Transaction> blocksSnapshot() const EXCLUDES(blocksLock);
  std::vector<Hash> hashesSnapshot() const EXCLUDES(blocksLock);
  // How many signature checks this ledger has run.
  uint64_t signaturesVerified() const { return signaturesVerified_.load(); }

 private:
  struct DigestHash {
    size_t operator()(const Hash& h) const noexcept;
  };
  struct CacheLoad {
    bool readFailed = false;
    bool decodeFailed = false;
    Error error;
    // Whether a cache was decoded (or written), and its State's version.
    bool present = false;
    std::string version;
    // The decoded State, read only under stateLock until an evaluation has published its own; then
    // it is let go, as the catalogue held twice would be the largest part of a node's memory. Not
    // const: a start whose ledger file is exactly the sealed cache's takes it as its evaluation.
    std::shared_ptr<State> state;
    std::optional<Signature> versionSignature;
    std::optional<LedgerPrefix> ledgerPrefix;
    // The signature verifies with this computer's own public key.
    bool versionVouched = false;
    // The seal verifies with it: this computer wrote the whole cache.
    bool sealValid = false;
  };

  // The first `knownPrefix` entries of the batch were checked before (they are the ledger file's
  // entries that the state cache vouches for); only a batch in ledger order without repeats keeps them.
  // `checks`, when given, holds an outcome (or Unchecked) for each entry of the batch.
  // With `writeFirst`, the file is written before anything is published, and a failed write undoes
  // the evaluation and is returned (see evaluateAndWrite); otherwise it always succeeds.
  Status evaluateLocked(std::vector<Transaction>& batch, size_t knownPrefix,
                        std::vector<SignatureCheck>* checks = nullptr, bool writeFirst = false) REQUIRES(blocksLock)
      EXCLUDES(stateLock);
  // Makes `next` the evaluated and published State of a ledger that was oldLength entries long.
  void publishEvaluated(std::shared_ptr<State> next, size_t oldLength, bool appendOnly)
      REQUIRES(blocksLock) EXCLUDES(stateLock);
  // Sets verifies[i] for the entries of the batch whose outcome is known without a check, and returns
  // the positions that need one, in order.
  std::vector<uint32_t> knownOutcomes(const std::vector<Transaction>& batch, size_t from,
                                      const std::vector<SignatureCheck>* checks, std::vector<uint8_t>& verifies)
      REQUIRES(blocksLock);
  // The file's record for the state cache, when the file holds exactly the current ledger.
  std::optional<LedgerPrefix> currentFilePrefix() REQUIRES(blocksLock);
  void rememberOutcome(const Transaction& t, bool verifies) REQUIRES(blocksLock);
  Hash startingHash() const;
  // The chain hash of entry `t` after an entry whose chain hash is `previous`.
  Hash chainHash(const Transaction& t, const Hash& previous) REQUIRES(blocksLock);
  void hashBlock(size_t i) REQUIRES(blocksLock);
  Status rewriteFile() REQUIRES(blocksLock);
  Status writeLocked() REQUIRES(blocksLock);
  // The ledger file's size when it holds exactly the canonical text of the whole ledger.
  std::optional<uint64_t> fileHoldsLedger() REQUIRES(blocksLock);
  // Moves a cut last entry out of the ledger file into a new file beside it.
  // `readSize` is the file's size when it was read.
  Status setAsideUnfinished(uint64_t readSize, size_t completeLength) REQUIRES(blocksLock);
  const CacheLoad& loadCacheOnce();

  Settings& settings_;
  Logger& log_;
  const UpdateFn& update_;

  mutable Mutex blocksLock;
  std::vector<Transaction> blocks GUARDED_BY(blocksLock);
  std::vector<Hash> blocksHashes GUARDED_BY(blocksLock);
  // The other list of a merge, kept with its capacity for the next one.
  std::vector<Transaction> mergeBuffer_ GUARDED_BY(blocksLock);
  // Signature to the first ledger position holding it.
  SignatureIndex bySignature_ GUARDED_BY(blocksLock);
  // The State the last evaluation built from `blocks`; appends start from it.
  std::shared_ptr<State> lastEvaluated_ GUARDED_BY(blocksLock);
  // The State published before it, built from the first spareLength_ entries of `blocks` when
  // spareUsable_. Once no reader holds it any more, an append brings it up to date and reuses it
  // instead of copying the whole catalogue (and freeing the old one) on every edit.
  std::shared_ptr<State> spare_ GUARDED_BY(blocksLock);
  size_t spareLength_ GUARDED_BY(blocksLock) = 0;
  bool spareUsable_ GUARDED_BY(blocksLock) = false;
  // Outcomes of signature checks of transactions that are not in the ledger (dropped, or removed
  // later), by the hash of their canonical text, so a peer resending them costs no new check.
  std::unordered_map<Hash, bool, DigestHash> checkedOutside_ GUARDED_BY(blocksLock);
  Sha256 sha_ GUARDED_BY(blocksLock);
  std::string hashBuffer_ GUARDED_BY(blocksLock);
  // The ledger file holds exactly the first fileEntries_ ledger entries when fileKnown_.
  bool fileKnown_ GUARDED_BY(blocksLock) = false;
  size_t fileEntries_ GUARDED_BY(blocksLock) = 0;
  // Whether a rewrite has looked at the file's bytes yet.
  bool fileCompared_ GUARDED_BY(blocksLock) = false;
  // When spanKnown_: the file's first spanBytes_ bytes evaluate to the first spanEntries_ ledger
  // entries (set by the read at start and by every write; lost when those entries change).
  bool spanKnown_ GUARDED_BY(blocksLock) = false;
  size_t spanEntries_ GUARDED_BY(blocksLock) = 0;
  uint64_t spanBytes_ GUARDED_BY(blocksLock) = 0;

  mutable SharedMutex stateLock ACQUIRED_AFTER(blocksLock);
  StatePtr state_ GUARDED_BY(stateLock);
  // The version of the ledger as of the last evaluation (the cache's State never sets it).
  std::string version_ GUARDED_BY(stateLock) = "none";
  // Set by the first evaluation; from then on the cache never replaces the state.
  bool evaluated_ GUARDED_BY(stateLock) = false;
  // The vouched signature of a cached state still in use, carried over into the next cache.
  std::optional<Signature> cachedVersionSignature_ GUARDED_BY(stateLock);

  Mutex cacheLoadLock_;
  std::optional<CacheLoad> cacheLoad_ GUARDED_BY(cacheLoadLock_);

  std::atomic<uint64_t> signaturesVerified_{0};
};

}  // namespace varbo
