#include "main/control_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "main/program.h"
#include "networking/sync_status.h"
#include "transactions/sha256.h"
#include "util/hex.h"

namespace varbo {
namespace {

std::string folderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Batches go to the node in pieces well inside its message limit.
constexpr size_t APPLY_CHUNK_BYTES = control::MAX_MESSAGE_BYTES / 2;

std::vector<std::string> missingSignatures(const Ledger& ledger, const std::vector<std::string>& signatures) {
  std::vector<std::string> missing;
  for (const std::string& s : signatures) {
    if (!ledger.lookupTransactionBySignature(s)) missing.push_back(s);
  }
  return missing;
}

std::string peerResult(const PeerSyncStatus& peer) {
  if (peer.syncing) return "Syncing";
  if (!peer.lastSync) return "Not synced yet";
  return peer.lastError.empty() ? "In sync" : "Failed: " + peer.lastError;
}

control::Reply applyBatch(Program& program, const std::string& body) {
  auto batch = parseLedgerText(body);
  if (!batch) return {1, "The running node could not read the change: " + batch.error().text()};
  std::vector<std::string> signatures;
  signatures.reserve(batch->size());
  for (const Transaction& t : *batch) signatures.push_back(t.signatureHex());
  program.logging.transactionsLogger.log("Evaluating", batch->size(), "transactions handed over by a command");
  // The window's own road for an edit: the evaluation announces the change, and the pass it starts
  // syncs it at once.
  program.ledger.evaluateTransactions(std::move(*batch));
  if (auto status = program.ledger.writeTransactions(); !status) {
    return {1, "Could not write the ledger file: " + status.error().text()};
  }
  std::string dropped;
  for (const std::string& s : missingSignatures(program.ledger, signatures)) dropped += s + "\n";
  return {0, dropped};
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
  return [&program, mode](const control::Request& request) -> control::Reply {
    if (request.verb == "status") return {0, statusText(program, mode)};
    // A node at its first-start bootstrap has not read the ledger file: nothing may write over it.
    if ((request.verb == "open" || request.verb == "apply") && program.needsBootstrapping()) {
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
    return {1, "The running node does not know the request '" + request.verb + "'."};
  };
}

Result<std::vector<std::string>> ChangeRoute::apply(Program& program, std::vector<Transaction> batch) const {
  std::vector<std::string> signatures;
  signatures.reserve(batch.size());
  for (const Transaction& t : batch) signatures.push_back(t.signatureHex());
  if (!socketPath_) {
    program.ledger.evaluateTransactions(std::move(batch));
    if (auto status = program.ledger.writeTransactions(); !status) {
      return fail("Could not write the ledger file: " + status.error().text());
    }
    return missingSignatures(program.ledger, signatures);
  }
  std::vector<std::string> dropped;
  size_t next = 0;
  while (next < batch.size()) {
    std::string body;
    while (next < batch.size() && (body.empty() || body.size() < APPLY_CHUNK_BYTES)) batch[next++].appendCanonical(body);
    control::Exchange exchange = control::ask(*socketPath_, {"apply", std::move(body)});
    if (exchange.reach == control::Reach::NoNode) {
      return fail("The running node went away; the change may be partly applied. Run the command again.");
    }
    if (exchange.reach == control::Reach::Failed) {
      return fail("The running node did not answer (" + exchange.error + "); the change may still be applied.");
    }
    if (exchange.reply.status != 0) return fail(exchange.reply.body);
    size_t from = 0;
    const std::string& text = exchange.reply.body;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      if (end > from) dropped.push_back(text.substr(from, end - from));
      from = end + 1;
    }
  }
  return dropped;
}

}  // namespace varbo
