#include "transactions/ledger.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "transactions/permissions.h"
#include "util/atomic_file.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/thread_start.h"

namespace varbo {
namespace {

// Below this many unchecked signatures a batch is checked on the calling thread: starting threads
// costs more than it saves.
constexpr size_t PARALLEL_CHECK_MINIMUM = 64;
// Signatures a checking thread takes at a time.
constexpr size_t CHECK_CHUNK = 128;
// Bound on remembered outcomes of transactions outside the ledger, so that a peer sending ever new
// invalid transactions cannot grow memory without end; the memory is cleared when full.
constexpr size_t MAX_CHECKED_OUTSIDE = 1 << 18;

std::string hashHex(const Hash& h) { return toHex(h); }

// The digest of a file's first `length` bytes and the file's whole size, read in pieces: the
// ledger file can be large and only its digest is wanted. Nothing when it cannot be read or is shorter.
struct FileDigest {
  Hash digest;
  uint64_t size = 0;
};
std::optional<FileDigest> digestFilePrefix(const std::string& path, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < length) {
    ::close(fd);
    return std::nullopt;
  }
  RunningSha256 sha;
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sha.add(std::string_view(buffer.data(), static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return FileDigest{sha.digest(), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

size_t Ledger::DigestHash::operator()(const Hash& d) const noexcept {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

Ledger::Ledger(Settings& settings, Logger& transactionsLogger, const UpdateFn& update)
    : settings_(settings), log_(transactionsLogger), update_(update) {
  initCrypto();
  LockGuard blocksGuard(blocksLock);
  lastEvaluated_ = std::make_shared<State>();
  LockGuard stateGuard(stateLock);
  state_ = lastEvaluated_;
}

StatePtr Ledger::state() const {
  SharedLockGuard lock(stateLock);
  return state_;
}

std::optional<Book> Ledger::lookupBook(const std::string& id) const {
  StatePtr current = state();
  auto found = current->Books.find(id);
  if (found == current->Books.end()) return std::nullopt;
  return found->second;
}

std::pair<bool, bool> Ledger::lookupUser(const std::string& user) const {
  StatePtr current = state();
  auto found = current->Users.find(user);
  if (found == current->Users.end()) return {false, false};
  return {found->second, true};
}

std::vector<BookChange> Ledger::bookHistory(const std::optional<std::string>& bookId, size_t limit) const {
  LockGuard lock(blocksLock);
  return varbo::bookHistory(blocks, bookId, limit);
}

std::vector<DeletedBook> Ledger::deletedBooks() const {
  LockGuard lock(blocksLock);
  return varbo::deletedBooks(blocks);
}

Result<std::vector<Transaction>> Ledger::restoreBook(const std::string& bookId) const {
  LockGuard lock(blocksLock);
  // Under blocksLock the published State is the one these entries give.
  StatePtr current = state();
  return varbo::restoreBook(settings_, blocks, *current, bookId);
}

std::string Ledger::currentTransactionVersion() const {
  SharedLockGuard lock(stateLock);
  return version_;
}

std::vector<std::string> Ledger::allTransactionSignatures() const {
  LockGuard lock(blocksLock);
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (const Transaction& t : blocks) out.push_back(t.signatureHex());
  return out;
}

std::vector<Signature> Ledger::signatureList() const {
  LockGuard lock(blocksLock);
  std::vector<Signature> out;
  out.reserve(blocks.size());
  for (const Transaction& t : blocks) out.push_back(t.signature);
  return out;
}

namespace {

// Only the lower-case form names a transaction; anything else is simply not found.
std::optional<Signature> signatureNamed(std::string_view text) {
  Signature wanted;
  bool lowerHex = text.size() == 2 * wanted.size() && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!lowerHex || !fromHexInto(text, wanted)) return std::nullopt;
  return wanted;
}

}  // namespace

Result<Transaction> Ledger::lookupTransactionBySignature(std::string_view signature) const {
  auto wanted = signatureNamed(signature);
  if (!wanted) return fail("Transaction not found.");
  LockGuard lock(blocksLock);
  auto found = bySignature_.find(*wanted, blocks);
  if (!found) return fail("Transaction not found.");
  return blocks[*found];
}

Status Ledger::appendCanonicalBySignature(std::string_view signature, std::string& out) const {
  auto wanted = signatureNamed(signature);
  if (!wanted) return fail("Transaction not found.");
  LockGuard lock(blocksLock);
  auto found = bySignature_.find(*wanted, blocks);
  if (!found) return fail("Transaction not found.");
  blocks[*found].appendCanonical(out);
  return {};
}

std::vector<Transaction> Ledger::blocksSnapshot() const {
  LockGuard lock(blocksLock);
  return blocks;
}

std::vector<Hash> Ledger::hashesSnapshot() const {
  LockGuard lock(blocksLock);
  return blocksHashes;
}

Hash Ledger::startingHash() const {
  auto root = settings_.rootKey();
  std::string hex = root ? toHex(*root) : std::string();
  Sha256 sha;
  return sha.digest(hex);
}

Hash Ledger::chainHash(const Transaction& t, const Hash& previous) {
  hashBuffer_.clear();
  t.appendCanonical(hashBuffer_);
  hashBuffer_ += "LH ";
  appendHex(hashBuffer_, previous);
  hashBuffer_ += '\n';
  return sha_.digest(hashBuffer_);
}

void Ledger::hashBlock(size_t i) { blocksHashes[i] = chainHash(blocks[i], i > 0 ? blocksHashes[i - 1] : startingHash()); }

void Ledger::rememberOutcome(const Transaction& t, bool verifies) {
  if (checkedOutside_.size() >= MAX_CHECKED_OUTSIDE) checkedOutside_.clear();
  checkedOutside_.insert_or_assign(sha_.digest(t.canonicalRepresentation()), verifies);
}

std::vector<uint32_t> Ledger::knownOutcomes(const std::vector<Transaction>& batch, size_t from,
                                            const std::vector<SignatureCheck>* checks, std::vector<uint8_t>& verifies) {
  std::vector<uint32_t> pending;
  for (size_t i = from; i < batch.size(); ++i) {
    const Transaction& t = batch[i];
    // A transaction already in the ledger was checked when it entered.
    if (auto found = bySignature_.find(t.signature, blocks); found && blocks[*found] == t) {
      verifies[i] = 1;
      continue;
    }
    if (!checkedOutside_.empty()) {
      auto known = checkedOutside_.find(sha_.digest(t.canonicalRepresentation()));
      if (known != checkedOutside_.end()) {
        verifies[i] = known->second ? 1 : 0;
        continue;
      }
    }
    // A malformed transaction is refused before its signature would be looked at.
    if (!isWellFormed(t)) continue;
    if (checks && (*checks)[i] != SignatureCheck::Unchecked) {
      verifies[i] = (*checks)[i] == SignatureCheck::Verifies ? 1 : 0;
      continue;
    }
    pending.push_back(static_cast<uint32_t>(i));
  }
  signaturesVerified_ += pending.size();
  return pending;
}

namespace {

// The signature checks of one batch, on helper threads and on the evaluating thread while that
// thread applies the batch in order: it waits only for the check of the entry it is about to apply,
// and checks chunks itself meanwhile. Applying a large batch only after all its checks would leave
// every core but one idle for as long as the applying takes.
//
// Each signature is checked singly (no batch verification, which can accept what single checks
// refuse), on every core for large batches. The entries must stay where they are, and an entry may
// be moved or changed only after ready() for it; verifies[i] is final after ready(i) or finish().
class BatchChecks {
 public:
  BatchChecks(const Transaction* entries, std::vector<uint32_t> pending, std::vector<uint8_t>& verifies)
      : entries_(entries),
        pending_(std::move(pending)),
        verifies_(verifies),
        chunks_((pending_.size() + CHECK_CHUNK - 1) / CHECK_CHUNK),
        done_(std::make_unique<std::atomic<uint8_t>[]>(chunks_)) {
    if (pending_.size() < PARALLEL_CHECK_MINIMUM) return;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min(cores, chunks_) - 1;
    helpers_.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) {
      // A refused thread only means fewer helpers: this thread checks whatever they leave.
      auto thread = startThread([this] {
        while (checkNextChunk()) {
        }
      });
      if (!thread) break;
      helpers_.push_back(std::move(*thread));
    }
  }
  ~BatchChecks() { finish(); }
  BatchChecks(const BatchChecks&) = delete;
  BatchChecks& operator=(const BatchChecks&) = delete;

  // Makes verifies[i] final. Called with positions in increasing order.
  void ready(size_t i) {
    while (cursor_ < pending_.size() && pending_[cursor_] < i) ++cursor_;
    if (cursor_ == pending_.size() || pending_[cursor_] != i) return;
    std::atomic<uint8_t>& chunk = done_[cursor_ / CHECK_CHUNK];
    while (!chunk.load(std::memory_order_acquire)) {
      // The chunk is a helper's: check another meanwhile, or wait when none is left.
      if (!checkNextChunk()) chunk.wait(0, std::memory_order_acquire);
    }
  }

  // Every check done and the helpers ended.
  void finish() {
    while (checkNextChunk()) {
    }
    for (auto& helper : helpers_) helper.join();
    helpers_.clear();
  }

 private:
  bool checkNextChunk() {
    const size_t c = next_.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks_) return false;
    const size_t end = std::min(pending_.size(), (c + 1) * CHECK_CHUNK);
    for (size_t j = c * CHECK_CHUNK; j < end; ++j) verifies_[pending_[j]] = verifySignature(entries_[pending_[j]]) ? 1 : 0;
    done_[c].store(1, std::memory_order_release);
    done_[c].notify_all();
    return true;
  }

  const Transaction* entries_;
  const std::vector<uint32_t> pending_;
  std::vector<uint8_t>& verifies_;
  const size_t chunks_;
  std::unique_ptr<std::atomic<uint8_t>[]> done_;
  std::atomic<size_t> next_{0};
  // The owner's: the first pending position not yet made ready.
  size_t cursor_ = 0;
  std::vector<std::thread> helpers_;
};

// Sorts the batch as std::stable_sort would and moves each entry's check along with it. In place: a
// second list as long as a whole catalogue would double the memory of a large transfer.
void sortWithChecks(std::vector<Transaction>& batch, std::vector<SignatureCheck>& checks) {
  std::vector<uint32_t> order(batch.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lessThan(batch[a], batch[b]); });
  std::vector<SignatureCheck> sortedChecks(checks.size());
  for (size_t k = 0; k < order.size(); ++k) sortedChecks[k] = checks[order[k]];
  checks = std::move(sortedChecks);
  // Position k takes the entry at order[k]: follow each cycle of that permutation once.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Transaction first = std::move(batch[start]);
    size_t at = start;
    while (order[at] != start) {
      size_t from = order[at];
      batch[at] = std::move(batch[from]);
      order[at] = static_cast<uint32_t>(at);
      at = from;
    }
    batch[at] = std::move(first);
    order[at] = static_cast<uint32_t>(at);
  }
}

void dropRepeats(std::vector<Transaction>& sorted, std::vector<SignatureCheck>* checks) {
  // A transaction given twice (a peer sending it twice, a file holding it twice) counts once, as one
  // already in the ledger does; otherwise both copies would enter the ledger and its version would
  // differ from every computer that got it once. Copies are equal under the order, so they sit in
  // one run of equal entries; such runs are almost always a single entry.
  size_t kept = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    bool repeat = false;
    for (size_t j = kept; j-- > 0 && !lessThan(sorted[j], sorted[i]);) {
      if (sorted[j] == sorted[i]) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    if (kept != i) {
      sorted[kept] = std::move(sorted[i]);
      if (checks) (*checks)[kept] = (*checks)[i];
    }
    ++kept;
  }
  sorted.resize(kept);
  if (checks) checks->resize(kept);
}

}  // namespace

void Ledger::evaluateTransactions(std::vector<Transaction> newTransactions) {
  LockGuard lock(blocksLock);
  (void)evaluateLocked(newTransactions, 0);
}

void Ledger::evaluateTransactions(std::vector<Transaction> newTransactions, std::vector<SignatureCheck> checks) {
  LockGuard lock(blocksLock);
  (void)evaluateLocked(newTransactions, 0, checks.size() == newTransactions.size() ? &checks : nullptr);
}

Status Ledger::evaluateAndWrite(std::vector<Transaction> newTransactions) {
  LockGuard lock(blocksLock);
  return evaluateLocked(newTransactions, 0, nullptr, true);
}

Status Ledger::evaluateLocked(std::vector<Transaction>& batch, size_t knownPrefix, std::vector<SignatureCheck>* checks,
                              bool writeFirst) {
  if (batch.empty()) return {};
  log_.log("Applying", batch.size(), "transactions");
  Stopwatch watch;

  const size_t given = batch.size();
  bool wasSorted = std::is_sorted(batch.begin(), batch.end(), lessThan);
  // Stable, so that two entries equal under the order (the same signature) keep the caller's order.
  if (!wasSorted) {
    if (checks) {
      sortWithChecks(batch, *checks);
    } else {
      std::stable_sort(batch.begin(), batch.end(), lessThan);
    }
  }
  dropRepeats(batch, checks);
  // Positions name the known entries only while nothing moved.
  if (!wasSorted || batch.size() != given) knownPrefix = 0;
  knownPrefix = std::min(knownPrefix, batch.size());
  const bool signaturesKnown = knownPrefix == batch.size();

  std::vector<uint8_t> verifies(batch.size(), 0);
  std::fill(verifies.begin(), verifies.begin() + static_cast<std::ptrdiff_t>(knownPrefix), 1);
  // The batch's entries stay in its buffer until applied (a swap keeps the buffer).
  BatchChecks checked(batch.data(), knownOutcomes(batch, knownPrefix, checks, verifies), verifies);

  auto rootKey = settings_.rootKey();
  const size_t oldLength = blocks.size();
  size_t firstTaint = oldLength;
  std::vector<const Transaction*> outside;  // dropped or removed; their outcomes are remembered
  std::vector<uint8_t> outsideVerifies;
  // Removed ledger entries are kept here until their outcome is remembered.
  std::vector<Transaction> removed;
  // Dropped entries of a batch that became the ledger in place, moved out before it closed up.
  std::vector<Transaction> rejected;
  std::shared_ptr<State> nextState;
  bool appendOnly = blocks.empty() || lessThan(blocks.back(), batch.front());
  // Entries below this hold their chain hash already.
  size_t hashedUpTo = 0;
  // With writeFirst, per entry of a merged ledger: it came from the batch. What is left without
  // them, with the removed entries put back, is the old ledger.
  std::vector<uint8_t> fromBatch;
  auto markFromBatch = [&] {
    fromBatch.resize(blocks.size(), 0);
    fromBatch.back() = 1;
  };

  if (appendOnly) {
    // Every new entry comes after the whole ledger: the merge would only replay the ledger into the
    // state the last evaluation built, so continue from that state. A State nobody reads any more
    // is private again; only then may it be changed.
    if (spare_ && spareUsable_ && spare_.use_count() == 1) {
      // The count is read relaxed. The last reader let go with a release on it; a copy's end is an
      // acquiring operation on that count, which orders the reader's reads before these writes.
      // (A fence would too, but race detectors do not see fences.)
      { StatePtr acquired = spare_; }
      for (size_t i = spareLength_; i < oldLength; ++i) interpretTransaction(*spare_, blocks[i]);
      nextState = std::move(spare_);
    } else {
      nextState = std::make_shared<State>(*lastEvaluated_);
    }
    State& next = *nextState;
    // Into an empty ledger the batch becomes the ledger in place (the kept entries close up): a
    // second list as long as a whole catalogue would double the memory of a start.
    const bool inPlace = blocks.empty();
    if (inPlace) {
      blocks.swap(batch);
    } else if (blocks.capacity() < oldLength + batch.size()) {
      // Grow geometrically: reserving the exact size would move the whole ledger on every edit.
      blocks.reserve(std::max(oldLength + batch.size(), 2 * blocks.capacity()));
    }
    std::vector<Transaction>& incoming = inPlace ? blocks : batch;
    size_t kept = oldLength;
    // Appended entries are hashed as they are placed, while the checks of later ones still run.
    blocksHashes.resize(oldLength + incoming.size());
    for (size_t i = 0; i < incoming.size(); ++i) {
      checked.ready(i);
      if (maybeApplyChecked(next, incoming[i], kept == 0, rootKey, verifies[i])) {
        if (!inPlace) {
          blocks.push_back(std::move(incoming[i]));
        } else if (kept != i) {
          blocks[kept] = std::move(incoming[i]);
        }
        bySignature_.insert(static_cast<uint32_t>(kept), blocks);
        hashBlock(kept);
        ++kept;
      } else if (inPlace) {
        rejected.push_back(std::move(incoming[i]));
        outsideVerifies.push_back(verifies[i]);
      } else {
        outside.push_back(&incoming[i]);
        outsideVerifies.push_back(verifies[i]);
      }
    }
    checked.finish();
    hashedUpTo = kept;
    if (inPlace) {
      blocks.resize(kept);
      for (const Transaction& t : rejected) outside.push_back(&t);
    }
  } else {
    nextState = std::make_shared<State>();
    State& next = *nextState;
    // The merge writes into a second list kept from the last merge: fresh memory for a whole
    // ledger costs more to touch than the merge itself.
    std::vector<Transaction> old = std::move(blocks);
    blocks = std::move(mergeBuffer_);
    blocks.clear();
    blocks.reserve(old.size() + batch.size());
    size_t bo = 0;
    size_t ni = 0;
    while (bo < old.size() && ni < batch.size()) {
      if (old[bo].signature == batch[ni].signature) {
        ++ni;
      } else if (lessThan(batch[ni], old[bo])) {
        checked.ready(ni);
        if (maybeApplyChecked(next, batch[ni], blocks.empty(), rootKey, verifies[ni])) {
          firstTaint = std::min(firstTaint, blocks.size());
          blocks.push_back(std::move(batch[ni]));
          if (writeFirst) markFromBatch();
        } else {
          log_.log("Dropping", batch[ni].signatureHex(), "(invalid insert)");
          outside.push_back(&batch[ni]);
          outsideVerifies.push_back(verifies[ni]);
        }
        ++ni;
      } else {
        if (maybeApplyChecked(next, old[bo], blocks.empty(), rootKey, true)) {
          blocks.push_back(std::move(old[bo]));
        } else {
          log_.log("Dropping", old[bo].signatureHex(), "(invalid existing during insertions)");
          removed.push_back(std::move(old[bo]));
        }
        ++bo;
      }
    }
    for (; ni < batch.size(); ++ni) {
      checked.ready(ni);
      if (maybeApplyChecked(next, batch[ni], blocks.empty(), rootKey, verifies[ni])) {
        blocks.push_back(std::move(batch[ni]));
        if (writeFirst) markFromBatch();
      } else {
        outside.push_back(&batch[ni]);
        outsideVerifies.push_back(verifies[ni]);
      }
    }
    for (; bo < old.size(); ++bo) {
      if (maybeApplyChecked(next, old[bo], blocks.empty(), rootKey, true)) {
        blocks.push_back(std::move(old[bo]));
      } else {
        removed.push_back(std::move(old[bo]));
      }
    }
    checked.finish();
    // Entries before firstTaint kept their places; from there on every place may hold another entry.
    bySignature_.dropFrom(static_cast<uint32_t>(firstTaint), blocks);
    for (size_t i = firstTaint; i < blocks.size(); ++i) bySignature_.insert(static_cast<uint32_t>(i), blocks);
    old.clear();
    mergeBuffer_ = std::move(old);
  }

  if (!signaturesKnown) {
    for (size_t i = 0; i < outside.size(); ++i) {
      // Only outcomes of a real check are worth keeping; a malformed entry is refused cheaply anyway.
      if (isWellFormed(*outside[i])) rememberOutcome(*outside[i], outsideVerifies[i] != 0);
    }
  }
  for (const Transaction& t : removed) rememberOutcome(t, true);

  blocksHashes.resize(blocks.size());
  for (size_t i = std::max(firstTaint, hashedUpTo); i < blocks.size(); ++i) hashBlock(i);
  nextState->Version = blocksHashes.empty() ? std::string() : hashHex(blocksHashes.back());

  if (fileEntries_ > firstTaint) fileKnown_ = false;
  if (spanEntries_ > firstTaint) spanKnown_ = false;

  if (writeFirst) {
    if (Status written = writeLocked(); !written) {
      // Nothing was published or announced, and readers of the ledger wait for its lock: putting
      // the old entries back leaves no trace of the change but the file's bookkeeping.
      if (appendOnly) {
        bySignature_.dropFrom(static_cast<uint32_t>(oldLength), blocks);
        blocks.resize(oldLength);
      } else {
        fromBatch.resize(blocks.size(), 0);
        std::vector<Transaction> kept;
        kept.reserve(blocks.size() - static_cast<size_t>(std::count(fromBatch.begin(), fromBatch.end(), 1)));
        for (size_t i = 0; i < blocks.size(); ++i) {
          if (!fromBatch[i]) kept.push_back(std::move(blocks[i]));
        }
        bySignature_.dropFrom(static_cast<uint32_t>(firstTaint), blocks);
        blocks.clear();
        std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
                   std::make_move_iterator(removed.begin()), std::make_move_iterator(removed.end()),
                   std::back_inserter(blocks), lessThan);
        for (size_t i = firstTaint; i < blocks.size(); ++i) bySignature_.insert(static_cast<uint32_t>(i), blocks);
      }
      blocksHashes.resize(blocks.size());
      for (size_t i = firstTaint; i < blocks.size(); ++i) hashBlock(i);
      log_.log("Applying", given, "transactions undone, as the ledger file could not be written:", written.error());
      // A failed append, or a rename whose folder could not be synced, may have put the change in
      // the file all the same: the old ledger goes back there if it can.
      if (Status restored = rewriteFile(); !restored) log_.log("Failed to write transactions:", restored.error());
      return written;
    }
  }

  publishEvaluated(std::move(nextState), oldLength, appendOnly);
  log_.log("Applying", given, "transactions took", watch.elapsed());
  return {};
}

void Ledger::publishEvaluated(std::shared_ptr<State> next, size_t oldLength, bool appendOnly) {
  // The State just replaced reflects the old ledger; after an insertion it can no longer be
  // brought up to date by applying the appended entries.
  spare_ = std::move(lastEvaluated_);
  spareLength_ = oldLength;
  spareUsable_ = appendOnly;
  lastEvaluated_ = next;
  StatePtr published = std::move(next);
  {
    LockGuard stateGuard(stateLock);
    state_ = published;
    version_ = published->Version.empty() ? "none" : published->Version;
    evaluated_ = true;
    cachedVersionSignature_.reset();
  }
  update_(SCTransactions | SCState);
}

const Ledger::CacheLoad& Ledger::loadCacheOnce() {
  LockGuard lock(cacheLoadLock_);
  if (cacheLoad_) return *cacheLoad_;
  CacheLoad load;
  auto bytes = readWholeFile(settings_.stateFile());
  if (!bytes) {
    load.readFailed = true;
    load.error = bytes.error().error;
  } else if (auto decoded = decodeStateCache(*bytes); !decoded) {
    load.decodeFailed = true;
    load.error = decoded.error();
  } else {
    load.versionSignature = decoded->versionSignature;
    auto publicKey = settings_.publicKey();
    if (load.versionSignature && publicKey && !decoded->state.Version.empty()) {
      std::string text = versionSigningText(decoded->state.Version);
      load.versionVouched = crypto_sign_verify_detached(load.versionSignature->data(),
                                                        reinterpret_cast<const unsigned char*>(text.data()),
                                                        text.size(), publicKey->data()) == 0;
    }
    load.ledgerPrefix = decoded->ledgerPrefix;
    if (decoded->seal && publicKey) {
      std::string text = sealSigningText(std::string_view(*bytes).substr(0, decoded->sealedLength));
      load.sealValid =
          crypto_sign_verify_detached(decoded->seal->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      text.size(), publicKey->data()) == 0;
    }
    load.present = true;
    load.version = decoded->state.Version;
    load.state = std::make_shared<State>(std::move(decoded->state));
  }
  cacheLoad_ = std::move(load);
  return *cacheLoad_;
}

void Ledger::readStateCache() {
  Stopwatch watch;
  const CacheLoad& load = loadCacheOnce();
  if (load.readFailed) {
    log_.log("Failed to read state cache:", load.error);
    return;
  }
  if (load.decodeFailed) {
    log_.log("Failed to decode state cache:", load.error);
    return;
  }
  bool published = false;
  {
    LockGuard stateGuard(stateLock);
    // The cache only stands in until the ledger has been evaluated; it never replaces that result.
    if (!evaluated_) {
      state_ = load.state;
      if (load.versionVouched) cachedVersionSignature_ = load.versionSignature;
      published = true;
    }
  }
  if (published) update_(SCState);
  log_.log("Loaded", load.version, "cache in", watch.elapsed());
}

std::optional<LedgerPrefix> Ledger::currentFilePrefix() {
  if (!spanKnown_ || spanEntries_ != blocks.size()) return std::nullopt;
  // The bytes on disk, not the ones meant: what a later reader compares is the file as it is.
  auto file = digestFilePrefix(settings_.transactionsFile(), spanBytes_);
  if (!file) return std::nullopt;
  return LedgerPrefix{spanBytes_, file->digest};
}

void Ledger::writeStateCache() {
  Stopwatch watch;
  StateCache cache;
  bool evaluated;
  StatePtr current;
  // Held through the write, so that no evaluation or file write comes between the State, the
  // ledger file's bytes and the cache that records both.
  LockGuard lock(blocksLock);
  {
    SharedLockGuard stateGuard(stateLock);
    current = state_;
    evaluated = evaluated_;
    cache.versionSignature = cachedVersionSignature_;
  }
  if (evaluated && current == lastEvaluated_) cache.ledgerPrefix = currentFilePrefix();
  // Only a version this process computed from the ledger, or one it loaded already vouched for,
  // is signed: the signature lets the next start skip checking the ledger file's signatures.
  auto privateKey = settings_.privateKey();
  if (evaluated && privateKey && !current->Version.empty()) {
    std::string text = versionSigningText(current->Version);
    Signature signature;
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         privateKey->data());
    cache.versionSignature = signature;
  }
  // The seal vouches for the contents; only a State this process evaluated earns it.
  const bool sealed = evaluated && current == lastEvaluated_ && privateKey;
  auto bytes = encodeStateCache(*current, cache.versionSignature, cache.ledgerPrefix, sealed ? &*privateKey : nullptr);
  if (!bytes) {
    log_.log("Failed to encode state cache:", bytes.error());
    return;
  }
  if (auto status = writeFileAtomically(settings_.stateFile(), *bytes); !status) {
    log_.log("Failed to write state cache:", status.error());
    return;
  }
  {
    // What is on disk now, for stateCacheStale.
    CacheLoad written;
    written.present = true;
    written.version = current->Version;
    // Every State is made mutable and only changed while no one else holds it.
    written.state = std::const_pointer_cast<State>(current);
    written.versionSignature = cache.versionSignature;
    // Only our own signature or one already vouched for is ever written.
    written.versionVouched = cache.versionSignature.has_value();
    written.sealValid = sealed;
    written.ledgerPrefix = cache.ledgerPrefix;
    LockGuard loadGuard(cacheLoadLock_);
    cacheLoad_ = std::move(written);
  }
  log_.log("Wrote", current->Version, "cache in", watch.elapsed());
}

bool Ledger::adoptCachedState() {
  const CacheLoad& load = loadCacheOnce();
  if (!load.present || !load.sealValid || !load.ledgerPrefix) return false;
  {
    LockGuard lock(blocksLock);
    if (!blocks.empty()) return false;
    // A file that has grown or changed since goes the long way: its new entries need their checks.
    auto file = digestFilePrefix(settings_.transactionsFile(), load.ledgerPrefix->length);
    if (!file || file->size != load.ledgerPrefix->length || file->digest != load.ledgerPrefix->digest) return false;
  }
  LockGuard stateGuard(stateLock);
  if (evaluated_) return false;
  state_ = load.state;
  if (load.versionVouched) cachedVersionSignature_ = load.versionSignature;
  return true;
}

bool Ledger::stateCacheStale() {
  const CacheLoad& load = loadCacheOnce();
  if (!load.present || !load.sealValid || !load.ledgerPrefix) return true;
  LockGuard lock(blocksLock);
  if (load.version != state()->Version) return true;
  auto prefix = currentFilePrefix();
  return !prefix || *prefix != *load.ledgerPrefix;
}

Status Ledger::readTransactions(bool setAsideUnfinishedEntry) {
  log_.log("Reading transaction file");
  // In pieces: the file's whole text beside its parsed entries would add the file's size to the
  // peak memory of a large catalogue. Each entry takes at least its A and S lines (198 bytes).
  const std::string& path = settings_.transactionsFile();
  struct stat st {};
  const size_t expected = ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 198 + 1 : 0;
  LedgerTextReader reader(expected);
  Status damage;
  uint64_t fileSize = 0;
  auto failure = readFilePieces(path, [&](std::string_view piece) {
    fileSize += piece.size();
    damage = reader.add(piece);
    return damage.has_value();
  });
  if (failure) return std::unexpected(failure->error);
  if (!damage) return damage;
  if (fileSize == 0) return {};
  auto parsed = reader.finish();
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->completeLength < fileSize && setAsideUnfinishedEntry) {
    LockGuard lock(blocksLock);
    if (auto status = setAsideUnfinished(fileSize, parsed->completeLength); !status) return status;
  }
  std::vector<Transaction> list = std::move(parsed->entries);
  const size_t readBytes = parsed->completeLength;

  // The file as written by this computer: its chain ends in the version the state cache vouches
  // for. Then its entries were checked before they were written, and the chain proves these are
  // the same transactions.
  const CacheLoad& load = loadCacheOnce();
  LockGuard lock(blocksLock);
  const bool fromEmpty = blocks.empty();
  // The entries up to the one whose chain hash is the vouched version were checked by this
  // computer; entries appended after it (by a node since) still need their checks.
  size_t known = 0;
  std::vector<Hash> chain;
  if (load.versionVouched && fromEmpty) {
    // Compared as bytes, but only a version in the form this computer writes names an entry.
    Hash vouched{};
    const bool vouchedIsHash = fromHexInto(load.version, vouched) && hashHex(vouched) == load.version;
    chain.reserve(list.size());
    Hash previous = startingHash();
    for (size_t i = 0; i < list.size(); ++i) {
      previous = chainHash(list[i], previous);
      chain.push_back(previous);
      if (vouchedIsHash && previous == vouched) known = i + 1;
    }
  }
  // When the whole file is the ledger whose State this computer sealed in the cache, evaluating it
  // would build that same State again, beside the cached one: the largest part of a start's memory.
  auto strictlyOrdered = [&] {
    return std::adjacent_find(list.begin(), list.end(), [](const Transaction& a, const Transaction& b) {
             return !lessThan(a, b);
           }) == list.end();
  };
  if (!list.empty() && known == list.size() && load.sealValid && load.state && strictlyOrdered()) {
    log_.log("Applying", list.size(), "transactions");
    Stopwatch watch;
    blocks = std::move(list);
    blocksHashes = std::move(chain);
    for (size_t i = 0; i < blocks.size(); ++i) bySignature_.insert(static_cast<uint32_t>(i), blocks);
    publishEvaluated(load.state, 0, true);
    log_.log("Applying", blocks.size(), "transactions took", watch.elapsed());
  } else {
    chain = {};
    (void)evaluateLocked(list, known);
  }
  {
    LockGuard stateGuard(stateLock);
    LockGuard loadGuard(cacheLoadLock_);
    if (evaluated_ && cacheLoad_) cacheLoad_->state.reset();
  }
  if (fromEmpty) {
    spanKnown_ = true;
    spanEntries_ = blocks.size();
    spanBytes_ = readBytes;
  }
  return {};
}

Status Ledger::setAsideUnfinished(uint64_t readSize, size_t completeLength) {
  // The bytes go beside the ledger before the ledger loses them, and never over an earlier such file.
  const std::string& path = settings_.transactionsFile();
  // A write of this process that got in first (an exchange evaluated before the file was read)
  // has replaced the file whole, with finished entries only; then there is nothing left to move.
  auto now = readWholeFile(path);
  if (!now || now->size() != readSize) return {};
  std::string_view text = *now;
  if (auto rest = parseLedgerFile(text.substr(completeLength)); !rest || rest->completeLength != 0) return {};
  auto aside = writeNewFile(path + ".unfinished", text.substr(completeLength));
  if (!aside) return std::unexpected(aside.error());
  if (auto status = writeFileAtomically(path, text.substr(0, completeLength)); !status) return status;
  log_.log("Moved an unfinished last entry of", text.size() - completeLength, "bytes from", path, "to", *aside);
  return {};
}

std::optional<uint64_t> Ledger::fileHoldsLedger() {
  // Piece by piece against one entry's text at a time: the file's whole text beside the parsed
  // ledger would add the file's size to the peak memory of a large catalogue.
  std::span<const Transaction> entries = blocks;
  std::string entry;
  size_t next = 0;     // the entry after the one in `entry`
  size_t matched = 0;  // bytes of `entry` already found in the file
  uint64_t total = 0;
  bool same = true;
  auto failure = readFilePieces(settings_.transactionsFile(), [&](std::string_view piece) {
    total += piece.size();
    while (!piece.empty()) {
      if (matched == entry.size()) {
        if (next == entries.size()) {
          same = false;
          return false;
        }
        entry.clear();
        entries[next++].appendCanonical(entry);
        matched = 0;
      }
      size_t n = std::min(piece.size(), entry.size() - matched);
      if (piece.substr(0, n) != std::string_view(entry).substr(matched, n)) {
        same = false;
        return false;
      }
      matched += n;
      piece.remove_prefix(n);
    }
    return true;
  });
  if (failure || !same || next != entries.size() || matched != entry.size()) return std::nullopt;
  return total;
}

Status Ledger::rewriteFile() {
  // The first write of a run usually finds the file it read at start, already in this form.
  if (!fileCompared_) {
    fileCompared_ = true;
    if (auto existing = fileHoldsLedger()) {
      fileKnown_ = true;
      fileEntries_ = blocks.size();
      spanKnown_ = true;
      spanEntries_ = blocks.size();
      spanBytes_ = *existing;
      return {};
    }
  }
  std::string text;
  size_t size = 0;
  for (const Transaction& t : blocks) size += t.subject.size() + t.field.size() + t.value.size() + 260;
  text.reserve(size);
  for (const Transaction& t : blocks) t.appendCanonical(text);
  fileKnown_ = false;
  if (auto status = writeFileAtomically(settings_.transactionsFile(), text); !status) return status;
  fileKnown_ = true;
  fileEntries_ = blocks.size();
  spanKnown_ = true;
  spanEntries_ = blocks.size();
  spanBytes_ = text.size();
  return {};
}

Status Ledger::writeTransactions() {
  LockGuard lock(blocksLock);
  return writeLocked();
}

Status Ledger::writeLocked() {
  log_.log("Writing transactions");
  if (fileKnown_ && fileEntries_ <= blocks.size()) {
    if (fileEntries_ == blocks.size()) return {};
    std::string text;
    for (size_t i = fileEntries_; i < blocks.size(); ++i) blocks[i].appendCanonical(text);
    auto appended = appendToFile(settings_.transactionsFile(), text);
    if (appended) {
      bool spanFollows = spanKnown_ && spanEntries_ == fileEntries_;
      fileEntries_ = blocks.size();
      if (spanFollows) {
        spanEntries_ = blocks.size();
        spanBytes_ += text.size();
      }
      return {};
    }
    spanKnown_ = false;
    // A failed append may have left part of an entry behind; the whole file is replaced instead.
    log_.log("Failed to append transactions:", appended.error());
    fileKnown_ = false;
  }
  return rewriteFile();
}

void Ledger::updateTransactions(SubsystemChange change) {
  if (!change.Is(SCTransactions)) return;
  if (auto status = writeTransactions(); !status) log_.log("Failed to write transactions:", status.error());
}

}  // namespace varbo
