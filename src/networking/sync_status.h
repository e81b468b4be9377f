#pragma once
// The one-line summary of how this computer's syncing stands, as the window's status line and
// `varbo status` show it. Plain values in, text out: no lock, no clock but the one passed in.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varbo {

// What the peer node knows of one peer: plain values, copied out of the table.
struct PeerSyncStatus {
  std::string peerId;
  // When its last exchange ended, and that exchange's error (empty when it succeeded).
  std::optional<std::chrono::system_clock::time_point> lastSync;
  std::string lastError;
  // An exchange with the peer runs now.
  bool syncing = false;
};

// The peer table as the status line reads it.
struct SyncOverview {
  std::vector<PeerSyncStatus> peers;
  // A sync pass held the table when it was asked for (it dials the idle peers): `peers` is the copy
  // taken before that pass began.
  bool passRunning = false;
  // When an exchange last ended well, with any peer (also one no longer in the table).
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
};

// "Syncing with 2 computers…" while exchanges (or a pass's dials) run; otherwise "Last sync with
// <peer> failed: <error>" when the most recent exchange failed; otherwise "Up to date with N
// computers" (N the peers whose last exchange succeeded), or what stands before any exchange.
std::string syncStatusText(const SyncOverview& overview);
// "Last successful exchange: <local time>", or that there has been none.
std::string lastExchangeText(const SyncOverview& overview);
// Local date and time to the second, "2024/05/01 14:03:12", as the information page shows times.
std::string formatLocalTime(std::chrono::system_clock::time_point at);

}  // namespace varbo
