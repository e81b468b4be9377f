#pragma once
// The two ends of the control socket as the program uses them: the running node's service (status,
// and changes that commands hand over) and the commands' route for their changes, into the files
// when no node runs or to the node that does.
//
// Verbs (see control/control_socket.h for the framing):
//   status  -> 0, the text `varbo status` prints.
//   open    -> 0, the ledger version; the node first brings its ledger file up to date, so the
//              command that reads the file next sees every change the node holds.
//   apply   body: signed transactions in canonical form, one after another, applied as one change:
//           evaluated and written to the ledger file before anything is announced.
//           -> 0, the signatures (hex, one a line) of the transactions the ledger does not hold as
//              they were sent;
//           -> 1, the error sentence, when the node could not read the batch or write its file; the
//              node's ledger and state are then as before.
//   stage   body: a name of 32 hex digits, a line feed, and transactions as for apply: one piece of
//           a change too large for one message, held until its commit -> 0, empty; -> 1, the error
//           (the pieces so far are dropped).
//   commit  body: that name -> as apply, for all the pieces of the change at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_socket.h"
#include "settings/settings.h"
#include "settings/xdg.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

class Program;

// A change larger than this goes to the node in pieces, well inside its message limit.
inline constexpr size_t APPLY_PIECE_BYTES = control::MAX_MESSAGE_BYTES / 2;
// What a running node holds of changes sent in pieces and not yet committed, all together: the cap
// on one import's file.
inline constexpr size_t MAX_STAGED_CHANGE_BYTES = size_t{1} << 30;
// Pieces of a change whose command has sent nothing more for this long are dropped (looked at with
// every request), so a killed command's pieces do not stay for the node's whole run.
inline constexpr std::chrono::seconds STAGE_IDLE_LIMIT{60};

// Where the node of these files listens: beside the settings file when VARBO_DIR names the folder,
// else in $XDG_RUNTIME_DIR/varbo (one socket per ledger file), else beside the settings file. Makes
// the runtime folder (0700) when `makeFolder`.
[[nodiscard]] Result<std::string> controlSocketPath(const Settings& settings, const EnvLookup& env,
                                                    bool makeFolder = false);

// The running node's answers. `mode` names the process in the status text ("window", "headless").
// Runs on the control socket's connection threads; `program` outlives the server.
control::ControlServer::Handler makeControlHandler(Program& program, std::string mode);

// What `varbo status` prints: the node's own view when `program` runs one, else the files'.
std::string statusText(Program& program, const std::string& mode);

// The road of a command's changes. Files: evaluated here and written to the ledger file (this
// process holds the files' lock). Node: handed to the running node at `socketPath`, which
// evaluates them as a local edit, writes its file and syncs at once.
class ChangeRoute {
 public:
  static ChangeRoute files() { return ChangeRoute(std::nullopt, 0); }
  // `pieceBytes`: how much of a change goes in one message at most (tests send small pieces).
  static ChangeRoute node(std::string socketPath, size_t pieceBytes = APPLY_PIECE_BYTES) {
    return ChangeRoute(std::move(socketPath), pieceBytes);
  }

  bool viaNode() const { return socketPath_.has_value(); }

  // Applies the batch as one change, whole or not at all; returns the signatures (hex) of the
  // transactions the ledger does not hold as given, or the error that stopped it ("Could not write
  // the ledger file: ...", or why the node could not be asked).
  [[nodiscard]] Result<std::vector<std::string>> apply(Program& program, std::vector<Transaction> batch) const;

 private:
  ChangeRoute(std::optional<std::string> socketPath, size_t pieceBytes)
      : socketPath_(std::move(socketPath)), pieceBytes_(pieceBytes) {}
  std::optional<std::string> socketPath_;
  size_t pieceBytes_;
};

}  // namespace varbo
