#include "protocol/protocol.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "protocol/check_ahead.h"
#include "util/duration.h"
#include "util/hex.h"

namespace varbo {

std::vector<Signature> LedgerAccess::signatureList() {
  std::vector<std::string> texts = allTransactionSignatures();
  std::vector<Signature> out(texts.size());
  // A ledger lists only signatures it holds, which are valid hexadecimal.
  for (size_t i = 0; i < texts.size(); ++i) (void)fromHexInto(texts[i], out[i]);
  return out;
}

Status LedgerAccess::appendCanonicalBySignature(std::string_view signature, std::string& out) {
  auto found = lookupTransactionBySignature(std::string(signature));
  if (!found) return std::unexpected(found.error());
  found->appendCanonical(out);
  return {};
}

namespace {

constexpr std::string_view GREETING = "/varbo/1\n";
constexpr std::string_view GOODBYE = "goodbye\n";

struct Split {
  std::string_view action;
  std::string_view argument;
};

Split splitLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

std::string formatBytes(size_t bytes) {
  constexpr size_t MIB = size_t{1} << 20;
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Keyed with a secret of this process: the other side chooses the signatures it lists, and must not
// be able to choose them to collide in our table.
struct SignatureHash {
  size_t operator()(const Signature& s) const {
    static const auto key = [] {
      std::array<uint8_t, crypto_shorthash_KEYBYTES> k;
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    uint64_t h;
    crypto_shorthash(reinterpret_cast<uint8_t*>(&h), s.data(), s.size(), key.data());
    return static_cast<size_t>(h);
  }
};

// One reading of the other side's list: our signatures, each marked once listed, and the ones listed
// that we lack, in the order listed, each once. One open-addressing table of indices serves both, so
// a listed line costs one keyed hash and a probe or two, and no allocation of its own; a table of
// nodes took a block per signature and a cache miss per link.
class ListedSignatures {
 public:
  enum class Seen { Ours, Again, Missing };

  // Room for `missingRoom` missing signatures, all reserved at once; the table stays at most half
  // full, so it never grows and a probe always ends.
  ListedSignatures(std::vector<Signature> own, size_t missingRoom)
      : own_(std::move(own)), ownState_(own_.size(), UNLISTED), room_(missingRoom) {
    missing_.reserve(missingRoom);
    size_t slots = 2;
    while (slots < 2 * (own_.size() + missingRoom)) slots *= 2;
    slots_.assign(slots, 0);
    for (size_t i = 0; i < own_.size(); ++i) {
      // A ledger holds each signature once; were one there twice, its first entry would answer.
      size_t at = find(own_[i]);
      if (slots_[at] == 0) slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  // Where a listed signature stands; a missing one is remembered only by add, which must follow.
  // One of ours listed a second time is no longer among those to send, so from then on it counts
  // as any other signature not there: fetched, once.
  Seen see(const Signature& s) {
    size_t at = find(s);
    if (slots_[at] == 0) {
      probe_ = at;
      ownAgain_ = NONE;
      return Seen::Missing;
    }
    size_t i = slots_[at] - 1;
    if (i >= own_.size()) return Seen::Again;
    switch (ownState_[i]) {
      case UNLISTED:
        ownState_[i] = LISTED;
        ++ownListed_;
        return Seen::Ours;
      case LISTED:
        ownAgain_ = i;
        return Seen::Missing;
      default:
        return Seen::Again;
    }
  }
  void add(const Signature& s) {
    missing_.push_back(s);
    if (ownAgain_ != NONE) {
      ownState_[ownAgain_] = FETCHED;
      return;
    }
    slots_[probe_] = static_cast<uint32_t>(own_.size() + missing_.size());
  }
  // No room for another missing signature: add may not be called.
  bool full() const { return missing_.size() == room_; }

  // Ours that the other side did not list: own()[i] where !listed(i), in our ledger order.
  size_t unlistedCount() const { return own_.size() - ownListed_; }
  const std::vector<Signature>& own() const { return own_; }
  bool listed(size_t i) const { return ownState_[i] != UNLISTED; }
  std::vector<Signature>& missing() { return missing_; }
  // Once the list is read, only own() and listed() are still asked.
  void dropTable() { slots_ = {}; }
  void dropOwn() {
    own_ = {};
    ownState_ = {};
  }

 private:
  const Signature& signatureOf(uint32_t slot) const {
    return slot <= own_.size() ? own_[slot - 1] : missing_[slot - 1 - own_.size()];
  }
  size_t find(const Signature& s) const {
    const size_t mask = slots_.size() - 1;
    const size_t hash = SignatureHash{}(s);
    size_t at = hash & mask;
    while (slots_[at] != 0 && signatureOf(slots_[at]) != s) at = (at + 1) & mask;
    return at;
  }

  enum OwnState : uint8_t { UNLISTED, LISTED, FETCHED };
  static constexpr size_t NONE = SIZE_MAX;

  std::vector<Signature> own_;
  std::vector<uint8_t> ownState_;
  size_t ownListed_ = 0;
  std::vector<Signature> missing_;
  size_t room_;
  // 0 is empty; i names own_[i - 1] up to own_.size(), then the missing ones in order.
  std::vector<uint32_t> slots_;
  // Where the signature last seen as missing goes: a free slot, or one of ours listed again.
  size_t probe_ = 0;
  size_t ownAgain_ = NONE;
};

// What the other side makes one exchange hold, against ProtocolLimits::memoryBudget.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  // Counts `bytes` more, or fails (counting nothing) when they would exceed the budget.
  Status take(size_t bytes) {
    if (bytes > limit_ - used_) return std::unexpected(exceeded());
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return {};
  }
  void release(size_t bytes) { used_ -= std::min(bytes, used_); }
  void reset() { used_ = 0; }
  size_t left() const { return limit_ - used_; }
  size_t peak() const { return peak_; }
  Error exceeded() const {
    return Error("Pending transactions would take more than the " + formatBytes(limit_) +
                 " an exchange may hold; refusing the exchange.");
  }

 private:
  size_t limit_;
  size_t used_ = 0;
  size_t peak_ = 0;
};

// Pending items of this many bytes in all make an exchange hand its freed memory back to the system
// at its end: each exchange runs on a thread of its own, whose allocator arena would otherwise keep
// the pages (small blocks freed sit in per-size lists that are never given back), so a peer that
// fills the budget again and again would make each new thread's arena grow to it too.
constexpr size_t TRIM_AFTER_BYTES = size_t{4} << 20;

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ensureSodium() {
  // Without a working random source and signer the program cannot do anything safely.
  if (sodium_init() < 0) std::abort();
}

// The state of one call of runProtocolV1.
class Exchange {
 public:
  Exchange(BufferedStream& other, LedgerAccess& ledger, Logger& log, const ProtocolLimits& limits)
      : other_(other), ledger_(ledger), log_(log), limits_(limits) {}

  Status authenticateAndReconcile(const Keys& keys, bool iAmTheCaptain, const SyncProtocol::AuthenticatedFn& authenticated);
  Status reconcile(bool iAmTheCaptain) { return iAmTheCaptain ? captainLoop() : otherSideLoop(); }
  // The most the other side made this exchange hold at once.
  size_t peakPending() const { return budget_.peak(); }

  std::string otherPublicKey;

 private:
  // The helpers keep the last stream error, as the protocol's `err`.
  bool sendMessage(std::string_view message);
  bool readLine();
  bool readUntilOver(std::string& text);
  void sayGoodbye() { (void)sendMessage(GOODBYE); }
  Status endWithErr() { return std::unexpected(err_); }
  Status goodbyeWithErr() {
    Error e = err_;
    sayGoodbye();
    return std::unexpected(e);
  }
  Status goodbyeWith(std::string text) {
    sayGoodbye();
    return fail(std::move(text));
  }

  Status authenticate(const Keys& keys);
  Status captainLoop();
  Status otherSideLoop();
  // Holds a received transaction for evaluation (see the definition).
  Status holdForEvaluation(Transaction t);
  // Evaluates everything held and gives its share of the budget back.
  void evaluateHeld();

  BufferedStream& other_;
  LedgerAccess& ledger_;
  Logger& log_;
  const ProtocolLimits& limits_;
  Error err_;
  std::string line_;
  MemoryBudget budget_{limits_.memoryBudget};
  // Set once the other side has proved its key; a goodbye before that ends the call without it.
  bool authenticated_ = false;
  // Received transactions not yet evaluated, heldCost_ of the budget; their signatures are checked
  // while more arrive.
  CheckAhead held_{limits_.memoryBudget / (2 * sizeof(Transaction))};
  size_t heldCost_ = 0;
};

bool Exchange::sendMessage(std::string_view message) {
  auto written = other_.writer.write(message);
  if (written) written = other_.writer.flush();
  if (!written) {
    err_ = written.error();
    return true;
  }
  err_ = Error();
  return false;
}

bool Exchange::readLine() {
  auto read = other_.reader.readLine(line_, limits_.maxLineBytes);
  if (!read) {
    err_ = read.error();
    return true;
  }
  err_ = Error();
  return false;
}

bool Exchange::readUntilOver(std::string& text) {
  text.clear();
  for (size_t lines = 0;; ++lines) {
    if (readLine()) {
      text.clear();
      return true;
    }
    if (line_ == "over") return false;
    // A conforming block ends long before this; a peer must not stream lines into one block.
    if (lines == limits_.maxTransactionLines) {
      err_ = Error("Transaction text longer than " + std::to_string(limits_.maxTransactionLines) + " lines.");
      text.clear();
      return true;
    }
    text += line_;
    text += '\n';
  }
}

Status Exchange::authenticateAndReconcile(const Keys& keys, bool iAmTheCaptain,
                                          const SyncProtocol::AuthenticatedFn& authenticated) {
  // A peer that trickles its introduction or never sends its response must not hold the exchange.
  other_.reader.setDeadline(std::chrono::steady_clock::now() + limits_.authenticationTimeLimit,
                            Error("Authentication did not finish within " +
                                  formatDuration(limits_.authenticationTimeLimit) + "."));
  Status status = authenticate(keys);
  other_.reader.clearDeadline();
  if (!status || !authenticated_) return status;
  if (authenticated) authenticated(otherPublicKey);
  return reconcile(iAmTheCaptain);
}

Status Exchange::authenticate(const Keys& keys) {
  Stopwatch started;
  if (sendMessage(GREETING)) return endWithErr();
  if (!keys.rootKey) {
    if (sendMessage(GOODBYE)) return endWithErr();
    return {};
  }
  // The bootstrap sets the key pair before the root key; a settings file may still lack it.
  if (!keys.publicKey || !keys.privateKey) return goodbyeWith("This computer has no key pair.");
  const std::string rootKeyHex = toHex(*keys.rootKey);
  const std::string challenge = SyncProtocol::makeChallenge();
  if (sendMessage("root-key " + rootKeyHex + "\npublic-key " + toHex(*keys.publicKey) + "\nchallenge " + challenge +
                  "\n")) {
    return endWithErr();
  }

  if (readLine()) return goodbyeWithErr();
  if (line_ != PROTOCOL_V1) return fail("Not a varbo protocol version 1.");

  std::string otherRootKey;
  std::string otherChallenge;
  for (size_t lines = 0;; ++lines) {
    if (lines == limits_.maxIntroductionLines) {
      return goodbyeWith("Introduction longer than " + std::to_string(limits_.maxIntroductionLines) + " lines.");
    }
    if (readLine()) return goodbyeWithErr();
    auto [action, argument] = splitLine(line_);
    if (action == "root-key") {
      otherRootKey = argument;
    } else if (action == "public-key") {
      otherPublicKey = argument;
    } else if (action == "challenge") {
      otherChallenge = argument;
      break;
    } else if (action == "goodbye") {
      return {};
    } else {
      return goodbyeWith("Bad intoduction argument '" + std::string(action) + "'.");
    }
  }
  if (otherRootKey != rootKeyHex) return goodbyeWith("Root key mismatch.");

  // The challenge came as one line, so it holds no line feed, while every transaction body ends
  // with one: what we sign here can never pass as a transaction signature.
  assert(otherChallenge.find('\n') == std::string::npos);
  uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(otherChallenge.data()),
                       otherChallenge.size(), keys.privateKey->data());
  if (sendMessage("challenge-response " + toHex(signature) + "\n")) return endWithErr();

  if (ledger_.currentTransactionVersion() != "none" && !ledger_.isUser(otherPublicKey)) {
    return goodbyeWith("Unknown user '" + otherPublicKey + "'.");
  }

  if (readLine()) return goodbyeWithErr();
  auto [action, argument] = splitLine(line_);
  if (action == "goodbye") return {};
  if (action != "challenge-response") return goodbyeWith("Bad intoduction argument '" + std::string(action) + "'.");

  auto publicKey = fromHex(otherPublicKey);
  if (!publicKey) return goodbyeWith(publicKey.error().text());
  if (publicKey->size() != crypto_sign_PUBLICKEYBYTES) {
    return goodbyeWith("Bad given public key '" + otherPublicKey + "', but still in the current state's users...");
  }
  auto response = fromHex(argument);
  if (!response) return goodbyeWith(response.error().text());
  if (response->size() != crypto_sign_BYTES) return goodbyeWith("Bad challenge response.");
  if (crypto_sign_verify_detached(response->data(), reinterpret_cast<const uint8_t*>(challenge.data()),
                                  challenge.size(), publicKey->data()) != 0) {
    return goodbyeWith("Failed authentication!");
  }
  log_.log("Authentication with", otherPublicKey, "took", started.elapsed());
  authenticated_ = true;
  return {};
}

Status Exchange::captainLoop() {
  std::string previousOwn;
  std::string previousOther;
  int cyclesWithoutProgress = 0;
  // The last cycle found no difference in signatures.
  bool nothingToMoveBefore = false;
  for (bool firstCycle = true;; firstCycle = false) {
    if (sendMessage("latest-version\n")) return endWithErr();
    if (readLine()) return goodbyeWithErr();
    if (line_ == "goodbye") return fail("Subversive navigating!");
    const std::string ownVersion = ledger_.currentTransactionVersion();
    if (line_ == ownVersion) {
      sayGoodbye();
      return {};
    }
    // A hostile or broken peer could keep the versions apart for ever with cycles that move nothing.
    if (!firstCycle && ownVersion == previousOwn && line_ == previousOther) {
      if (++cyclesWithoutProgress >= limits_.maxCyclesWithoutProgress) {
        return goodbyeWith("No progress in " + std::to_string(cyclesWithoutProgress) + " cycles in a row.");
      }
    } else {
      cyclesWithoutProgress = 0;
    }
    previousOwn = ownVersion;
    previousOther = line_;

    if (sendMessage("transaction-list\n")) return endWithErr();
    // Our entries the other side does not list are sent in our ledger order; as bytes, so that each
    // listed line is decoded once and compared without a text's hashing.
    std::vector<Signature> ownSignatures = ledger_.signatureList();
    budget_.reset();

    if (readLine()) return goodbyeWithErr();
    uint64_t otherCount = 0;
    {
      // Only plain decimal digits: no sign, no blanks, and nothing a conforming peer would not send.
      const char* first = line_.data();
      const char* last = line_.data() + line_.size();
      auto [end, ec] = std::from_chars(first, last, otherCount);
      if (line_.empty() || line_[0] == '+' || line_[0] == '-' || ec != std::errc() || end != last) {
        return goodbyeWith("Bad transaction count '" + line_ + "'.");
      }
      if (otherCount > limits_.maxListedSignatures) {
        return goodbyeWith("Transaction count " + line_ + " is above the limit of " +
                           std::to_string(limits_.maxListedSignatures) + ".");
      }
    }
    // Room for what the announced count would take of half the budget, and no more: the count is the
    // other side's word, the budget is ours, and its other half holds the transactions as they come.
    const size_t room = std::min<uint64_t>(otherCount, budget_.left() / 2 / PENDING_SIGNATURE_COST);
    ListedSignatures listed(std::move(ownSignatures), room);
    // Missing signatures beyond the room are left to the next cycle, whose list names them again: a
    // catalogue longer than one cycle holds arrives in parts, in the order listed.
    bool leftForLater = false;
    for (uint64_t i = 0; i < otherCount; ++i) {
      if (readLine()) return goodbyeWithErr();
      Signature signature;
      if (!fromHexInto(line_, signature)) return goodbyeWith("Bad signature in the transaction list.");
      if (listed.see(signature) != ListedSignatures::Seen::Missing) continue;
      if (listed.full()) {
        leftForLater = true;
        continue;
      }
      if (auto taken = budget_.take(PENDING_SIGNATURE_COST); !taken) return goodbyeWith(taken.error().text());
      listed.add(signature);
    }
    // Fetched in the order listed, which is the other side's ledger order: a computer fetching a
    // whole ledger then receives it already in order.
    std::vector<Signature> toGet = std::move(listed.missing());
    listed.dropTable();
    if (leftForLater && toGet.empty()) return goodbyeWith(budget_.exceeded().text());
    budget_.release(toGet.size() * LISTED_SIGNATURE_COST);
    const size_t toSendCount = listed.unlistedCount();
    if (toSendCount == 0 && toGet.empty()) {
      // A version and a list are read at different moments, and an evaluation (of another
      // exchange, on either side) may end in between: the list can be newer than the version
      // compared. Only a second such cycle in a row shows that the versions truly differ.
      if (nothingToMoveBefore) {
        return goodbyeWith("Unresolvable differences, equal transactions, different version hash.");
      }
      nothingToMoveBefore = true;
      continue;
    }
    nothingToMoveBefore = false;
    log_.log("With", otherPublicKey, "I need to send", toSendCount, "and receive", toGet.size(), "transactions");
    if (leftForLater) {
      log_.log("The list of", otherPublicKey, "names more than one cycle holds; the rest comes next cycle");
    }

    // Messages are coalesced into the writer's buffer; the bytes and their order are unchanged.
    std::string message;
    for (size_t i = 0; i < listed.own().size(); ++i) {
      if (listed.listed(i)) continue;
      message.assign("new-transaction\n");
      if (auto found = ledger_.appendCanonicalBySignature(toHex(listed.own()[i]), message); !found) {
        return goodbyeWith(found.error().text());
      }
      message += "over\n";
      auto written = other_.writer.write(message);
      if (!written) return std::unexpected(written.error());
    }
    listed.dropOwn();
    if (sendMessage("flush-transactions\n")) return endWithErr();

    // Requests run ahead of the answers within a window small enough for the stream to buffer, so
    // neither side blocks on a write while the other blocks on one too. The window is topped up
    // once half of it has been answered, so requests leave in batches rather than one per answer.
    std::string text;
    std::string request;
    const size_t window = std::max<size_t>(1, limits_.getWindow);
    auto next = toGet.begin();
    for (size_t sent = 0, received = 0; received < toGet.size(); ++received) {
      if (sent - received <= window / 2 && next != toGet.end()) {
        for (; next != toGet.end() && sent - received < window; ++next, ++sent) {
          request.assign("get-transaction ");
          request += toHex(*next);
          request += '\n';
          auto written = other_.writer.write(request);
          if (!written) return std::unexpected(written.error());
        }
        if (auto flushed = other_.writer.flush(); !flushed) return std::unexpected(flushed.error());
      }
      if (readUntilOver(text)) return goodbyeWithErr();
      auto parsed = parseCanonicalRepresentation(text);
      if (!parsed) return std::unexpected(parsed.error());
      if (auto held = holdForEvaluation(std::move(parsed->t)); !held) return goodbyeWith(held.error().text());
    }
    toGet = {};
    evaluateHeld();
  }
}

// Holds a received transaction for evaluation. When the budget is spent, what is held is evaluated at
// once and its share given back: the budget bounds what a peer makes us hold, not how much a
// legitimate large transfer (a new computer fetching a whole catalogue) may move; the ledger is the
// same whatever batches its transactions arrive in. Only a transaction that alone exceeds what is
// left refuses the exchange.
Status Exchange::holdForEvaluation(Transaction t) {
  size_t cost = pendingTransactionCost(t);
  auto taken = budget_.take(cost);
  if (!taken && held_.size() > 0) {
    evaluateHeld();
    taken = budget_.take(cost);
  }
  if (!taken) return taken;
  heldCost_ += cost;
  held_.add(std::move(t));
  return {};
}

void Exchange::evaluateHeld() {
  std::vector<Transaction> batch;
  std::vector<SignatureCheck> checks;
  batch.reserve(held_.size());
  checks.reserve(held_.size());
  held_.take(batch, checks);
  if (batch.size() >= CheckAhead::GROUP) {
    size_t known = static_cast<size_t>(std::count_if(checks.begin(), checks.end(), [](SignatureCheck c) {
      return c != SignatureCheck::Unchecked;
    }));
    log_.log("Checked", known, "of", batch.size(), "signatures while they arrived");
  }
  ledger_.evaluateCheckedTransactions(std::move(batch), std::move(checks));
  budget_.release(heldCost_);
  heldCost_ = 0;
}

Status Exchange::otherSideLoop() {
  std::string text;
  std::string message;
  for (;;) {
    // Answers wait in the writer while more requests are already here; before waiting for the
    // next request everything must be out, or the captain would wait for it for ever.
    if (!other_.reader.hasBufferedLine()) {
      if (auto flushed = other_.writer.flush(); !flushed) return std::unexpected(flushed.error());
    }
    if (readLine()) return goodbyeWithErr();
    auto [action, argument] = splitLine(line_);
    if (action == "goodbye") {
      sayGoodbye();
      return {};
    } else if (action == "latest-version") {
      // Not checked: a broken stream shows at the next read.
      (void)sendMessage(ledger_.currentTransactionVersion() + "\n");
    } else if (action == "transaction-list") {
      std::vector<Signature> signatures = ledger_.signatureList();
      auto written = other_.writer.write(std::to_string(signatures.size()) + "\n");
      for (size_t i = 0; written && i < signatures.size(); ++i) {
        message.clear();
        appendHex(message, signatures[i]);
        message += '\n';
        written = other_.writer.write(message);
      }
      if (written) written = other_.writer.flush();
      if (!written) return std::unexpected(written.error());
    } else if (action == "new-transaction") {
      if (readUntilOver(text)) return goodbyeWithErr();
      auto parsed = parseCanonicalRepresentation(text);
      if (!parsed) return goodbyeWith(parsed.error().text());
      if (auto held = holdForEvaluation(std::move(parsed->t)); !held) return goodbyeWith(held.error().text());
    } else if (action == "get-transaction") {
      message.clear();
      if (auto found = ledger_.appendCanonicalBySignature(argument, message); !found) {
        return goodbyeWith(found.error().text());
      }
      message += "over\n";
      auto written = other_.writer.write(message);
      if (!written) return std::unexpected(written.error());
    } else if (action == "flush-transactions") {
      evaluateHeld();
      budget_.reset();
    } else {
      return goodbyeWith("Unknown action '" + std::string(action) + "'.");
    }
  }
}

}  // namespace

size_t pendingTransactionCost(const Transaction& t) {
  auto heap = [](const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; };
  return 2 * sizeof(Transaction) + heap(t.subject) + heap(t.field) + heap(t.value);
}

SyncProtocol::SyncProtocol(const Settings& settings, LedgerAccess& ledger, Logger& protocolLogger,
                           ProtocolLimits limits)
    : settings_(settings), ledger_(ledger), log_(protocolLogger), limits_(limits) {
  ensureSodium();
}

Status SyncProtocol::runProtocolV1(BufferedStream& other, bool iAmTheCaptain, const AuthenticatedFn& authenticated) {
  size_t peakPending = 0;
  Status status;
  {
    Exchange exchange(other, ledger_, log_, limits_);
    status = exchange.authenticateAndReconcile(settings_.keys(), iAmTheCaptain, authenticated);
    peakPending = exchange.peakPending();
  }
  if (peakPending >= TRIM_AFTER_BYTES) releaseFreedMemory();
  return status;
}

Status SyncProtocol::reconcileForTesting(BufferedStream& other, bool iAmTheCaptain, const std::string& otherPublicKey) {
  Exchange exchange(other, ledger_, log_, limits_);
  exchange.otherPublicKey = otherPublicKey;
  return exchange.reconcile(iAmTheCaptain);
}

std::string SyncProtocol::makeChallenge() {
  ensureSodium();
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = toHex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace varbo
