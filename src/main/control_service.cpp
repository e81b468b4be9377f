#include "main/control_service.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "main/program.h"
#include "networking/sync_status.h"
#include "transactions/sha256.h"
#include "util/hex.h"

namespace varbo {
namespace {

std::string folderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// What a batch handed over was, to tell afterwards what the ledger kept: a transaction is kept only
// when the ledger holds it as it was handed over, since a changed body may reuse a kept signature.
struct Handed {
  std::string signature;
  Hash digest;
};

std::vector<Handed> describe(const std::vector<Transaction>& batch) {
  std::vector<Handed> handed;
  handed.reserve(batch.size());
  Sha256 sha;
  std::string text;
  for (const Transaction& t : batch) {
    text.clear();
    t.appendCanonical(text);
    handed.push_back({t.signatureHex(), sha.digest(text)});
  }
  return handed;
}

std::vector<std::string> notKept(const Ledger& ledger, const std::vector<Handed>& handed) {
  std::vector<std::string> missing;
  Sha256 sha;
  std::string text;
  for (const Handed& h : handed) {
    text.clear();
    if (!ledger.appendCanonicalBySignature(h.signature, text) || sha.digest(text) != h.digest) {
      missing.push_back(h.signature);
    }
  }
  return missing;
}

// Pieces of a change too large for one message, held by the node until the command has sent the
// last one and asks for the whole to be applied. A command killed before that leaves nothing
// applied; its pieces go when they have waited STAGE_IDLE_LIMIT, or when the node stops.
class StagedChanges {
 public:
  // The number of transactions held for the change so far.
  Result<size_t> add(const std::string& token, std::string_view text) {
    auto batch = parseLedgerText(text);
    std::lock_guard lock(mutex_);
    dropIdleLocked();
    if (!batch) {
      dropLocked(token);
      return fail("The running node could not read the change: " + batch.error().text());
    }
    Entry& entry = byToken_[token];
    if (bytes_ + text.size() > MAX_STAGED_CHANGE_BYTES) {
      dropLocked(token);
      return fail("The change is larger than the " + std::to_string(MAX_STAGED_CHANGE_BYTES >> 30) +
                  " GiB a running node takes at once; nothing was changed.");
    }
    bytes_ += text.size();
    entry.bytes += text.size();
    entry.touched = std::chrono::steady_clock::now();
    entry.batch.insert(entry.batch.end(), std::make_move_iterator(batch->begin()),
                       std::make_move_iterator(batch->end()));
    return entry.batch.size();
  }
  void dropIdle() {
    std::lock_guard lock(mutex_);
    dropIdleLocked();
  }
  std::optional<std::vector<Transaction>> take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto found = byToken_.find(token);
    if (found == byToken_.end()) return std::nullopt;
    std::vector<Transaction> batch = std::move(found->second.batch);
    bytes_ -= found->second.bytes;
    byToken_.erase(found);
    return batch;
  }

 private:
  struct Entry {
    std::vector<Transaction> batch;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point touched;
  };
  void dropLocked(const std::string& token) {
    if (auto found = byToken_.find(token); found != byToken_.end()) {
      bytes_ -= found->second.bytes;
      byToken_.erase(found);
    }
  }
  void dropIdleLocked() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = byToken_.begin(); it != byToken_.end();) {
      if (now - it->second.touched > STAGE_IDLE_LIMIT) {
        bytes_ -= it->second.bytes;
        it = byToken_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, Entry> byToken_;
  size_t bytes_ = 0;
};

bool validToken(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string peerResult(const PeerSyncStatus& peer) {
  if (peer.syncing) return "Syncing";
  if (!peer.lastSync) return "Not synced yet";
  return peer.lastError.empty() ? "In sync" : "Failed: " + peer.lastError;
}

control::Reply applyWhole(Program& program, std::vector<Transaction> batch) {
  std::vector<Handed> handed = describe(batch);
  program.logging.transactionsLogger.log("Evaluating", batch.size(), "transactions handed over by a command");
  // The window's own road for an edit, but written before it is announced: a change the command
  // reports as failed must not be kept (and sent to peers) behind its back. The announcement then
  // syncs it at once.
  if (auto status = program.ledger.evaluateAndWrite(std::move(batch)); !status) {
    return {1, "Could not write the ledger file: " + status.error().text() + " Nothing was changed."};
  }
  std::string dropped;
  for (const std::string& s : notKept(program.ledger, handed)) dropped += s + "\n";
  return {0, dropped};
}

control::Reply applyBatch(Program& program, const std::string& body) {
  auto batch = parseLedgerText(body);
  if (!batch) return {1, "The running node could not read the change: " + batch.error().text()};
  return applyWhole(program, std::move(*batch));
}

// "TOKEN\nTEXT": the token names the change the piece belongs to.
control::Reply stagePiece(Program& program, StagedChanges& staged, const std::string& body) {
  size_t end = body.find('\n');
  std::string token = body.substr(0, end);
  if (end == std::string::npos || !validToken(token)) {
    return {1, "The running node got a piece of a change without its name."};
  }
  auto added = staged.add(token, std::string_view(body).substr(end + 1));
  if (!added) return {1, added.error().text()};
  program.logging.transactionsLogger.log("Holding", *added, "transactions of a change handed over in pieces");
  return {0, ""};
}

control::Reply commitStaged(Program& program, StagedChanges& staged, const std::string& token) {
  auto batch = validToken(token) ? staged.take(token) : std::nullopt;
  if (!batch) {
    return {1, "The running node does not hold the pieces of this change (it may have restarted); nothing was "
               "changed."};
  }
  return applyWhole(program, std::move(*batch));
}

}  // namespace

Result<std::string> controlSocketPath(const Settings& settings, const EnvLookup& env, bool makeFolder) {
  std::string beside = folderOf(settings.settingsFile()) + "/control";
  std::string varboDir = env("VARBO_DIR");
  if (!varboDir.empty() && usableXdgValue(varboDir, env)) return beside;
  std::string runtime = env("XDG_RUNTIME_DIR");
  if (runtime.empty() || runtime.front() != '/') return beside;
  // One runtime folder serves every set of files of this user: the ledger file's path tells them apart.
  Sha256 sha;
  Hash digest = sha.digest(settings.transactionsFile());
  std::string folder = runtime + "/varbo";
  if (makeFolder && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Cannot make " + folder + ": " + std::strerror(errno) + ".");
  }
  return folder + "/control-" + toHex(std::span<const uint8_t>(digest.data(), 8));
}

std::string statusText(Program& program, const std::string& mode) {
  std::string out;
  bool running = !mode.empty();
  if (running) {
    out += "Node: running (" + mode + "), peer ID " + program.peerNode.peerIdText() + "\n";
  } else {
    out += "Node: not running\n";
  }
  StatePtr state = program.ledger.state();
  // Without a node the State may come straight from the cache, whose version is the ledger's.
  std::string version = running ? program.ledger.currentTransactionVersion()
                                : (state->Version.empty() ? std::string("none") : state->Version);
  out += "Ledger version: " + version + "\n";
  out += "Books: " + std::to_string(state->Books.size()) + "\n";
  out += "Users: " + std::to_string(state->Users.size()) + "\n";
  if (!running) return out;
  SyncOverview overview = program.peerNode.syncOverview();
  out += "Sync: " + syncStatusText(overview) + "\n";
  out += lastExchangeText(overview) + "\n";
  std::sort(overview.peers.begin(), overview.peers.end(),
            [](const PeerSyncStatus& a, const PeerSyncStatus& b) { return a.peerId < b.peerId; });
  for (const PeerSyncStatus& peer : overview.peers) {
    out += "Computer: " + peer.peerId + "\t" + (peer.lastSync ? formatLocalTime(*peer.lastSync) : "Never") + "\t" +
           peerResult(peer) + "\n";
  }
  return out;
}

control::ControlServer::Handler makeControlHandler(Program& program, std::string mode) {
  auto staged = std::make_shared<StagedChanges>();
  return [&program, mode, staged](const control::Request& request) -> control::Reply {
    staged->dropIdle();
    if (request.verb == "status") return {0, statusText(program, mode)};
    const bool changing =
        request.verb == "open" || request.verb == "apply" || request.verb == "stage" || request.verb == "commit";
    // A node at its first-start bootstrap has not read the ledger file: nothing may write over it.
    if (changing && program.needsBootstrapping()) {
      return {1, "This computer belongs to no collection yet: run `varbo found` or `varbo join KEY` first."};
    }
    if (request.verb == "open") {
      // A failed write is the command's to meet when it applies; its read then only lags.
      if (auto status = program.ledger.writeTransactions(); !status) {
        program.logging.transactionsLogger.log("Failed to write the ledger for a command:", status.error());
      }
      return {0, program.ledger.currentTransactionVersion() + "\n"};
    }
    if (request.verb == "apply") return applyBatch(program, request.body);
    if (request.verb == "stage") return stagePiece(program, *staged, request.body);
    if (request.verb == "commit") return commitStaged(program, *staged, request.body);
    return {1, "The running node does not know the request '" + request.verb + "'."};
  };
}

Result<std::vector<std::string>> ChangeRoute::apply(Program& program, std::vector<Transaction> batch) const {
  if (!socketPath_) {
    std::vector<Handed> handed = describe(batch);
    if (auto status = program.ledger.evaluateAndWrite(std::move(batch)); !status) {
      return fail("Could not write the ledger file: " + status.error().text() + " Nothing was changed.");
    }
    return notKept(program.ledger, handed);
  }
  // One change is applied whole: what does not fit in one message is sent in pieces that the node
  // holds until the last has arrived, and applies only when asked to. Pieces end between
  // transactions.
  auto piece = [&batch, limit = pieceBytes_, next = size_t{0}]() mutable {
    std::string body;
    while (next < batch.size() && (body.empty() || body.size() < limit)) batch[next++].appendCanonical(body);
    return std::make_pair(std::move(body), next == batch.size());
  };
  auto [first, whole] = piece();
  control::Exchange exchange;
  if (whole) {
    exchange = control::ask(*socketPath_, {"apply", std::move(first)});
  } else {
    std::array<uint8_t, 16> name;
    randombytes_buf(name.data(), name.size());
    const std::string token = toHex(name);
    std::string body = std::move(first);
    while (!body.empty()) {
      exchange = control::ask(*socketPath_, {"stage", token + "\n" + body});
      if (exchange.reach == control::Reach::NoNode) return fail("The running node went away; nothing was changed.");
      if (exchange.reach == control::Reach::Failed) {
        return fail("The running node did not answer (" + exchange.error + "); nothing was changed.");
      }
      if (exchange.reply.status != 0) return fail(exchange.reply.body);
      body = piece().first;
    }
    batch = {};
    exchange = control::ask(*socketPath_, {"commit", token});
  }
  // Nothing reached a node that is not there.
  if (exchange.reach == control::Reach::NoNode) return fail("The running node went away; nothing was changed.");
  if (exchange.reach == control::Reach::Failed) {
    return fail("The running node did not answer (" + exchange.error + "); the change may still be applied.");
  }
  if (exchange.reply.status != 0) return fail(exchange.reply.body);
  std::vector<std::string> dropped;
  size_t from = 0;
  const std::string& text = exchange.reply.body;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (end > from) dropped.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return dropped;
}

}  // namespace varbo
