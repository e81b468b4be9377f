/*
 * Builds the status sentences a user sees from a copied peer table. A single pass over the peers
 * gathers what runs, what succeeded and which exchange ended last; the first fitting case then
 * wins: running exchanges, then a failed latest exchange, then the counts.
 */
#include "networking/sync_status.h"

#include <ctime>

namespace varbo {
namespace {

std::string computers(size_t n) { return std::to_string(n) + (n == 1 ? " computer" : " computers"); }

}  // namespace

std::string syncStatusText(const SyncOverview& overview) {
  size_t syncing = 0;
  size_t succeeded = 0;
  const PeerSyncStatus* latest = nullptr;
  for (const PeerSyncStatus& peer : overview.peers) {
    if (peer.syncing) ++syncing;
    // A peer without a finished exchange can count as syncing, but neither as succeeded nor as
    // latest.
    if (!peer.lastSync) continue;
    if (peer.lastError.empty()) ++succeeded;
    // On equal times the peer that stands earlier in the table stays the latest.
    if (!latest || *peer.lastSync > *latest->lastSync) latest = &peer;
  }
  // While a pass holds the table, every idle peer of the copy is being dialled.
  if (overview.passRunning && syncing == 0) syncing = overview.peers.size();
  if (syncing > 0) return "Syncing with " + computers(syncing) + "…";
  if (latest && !latest->lastError.empty()) {
    return "Last sync with " + latest->peerId + " failed: " + latest->lastError;
  }
  if (overview.peers.empty()) return "No other computers found yet";
  if (succeeded == 0) return "Not synced yet with " + computers(overview.peers.size());
  return "Up to date with " + computers(succeeded);
}

std::string lastExchangeText(const SyncOverview& overview) {
  if (!overview.lastSuccess) return "No successful exchange yet";
  return "Last successful exchange: " + formatLocalTime(*overview.lastSuccess);
}

std::string formatLocalTime(std::chrono::system_clock::time_point at) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  // "2024/05/01 14:03:12" takes 19 characters and a terminator; strftime returns 0 if the text
  // does not fit, which gives an empty string.
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, length);
}

}  // namespace varbo
