#pragma once
// The two ends of the control socket as the program uses them: the running node's service (status,
// and changes that commands hand over) and the commands' route for their changes, into the files
// when no node runs or to the node that does.
//
// Verbs (see control/control_socket.h for the framing):
//   status  -> 0, the text `varbo status` prints.
//   open    -> 0, the ledger version; the node first brings its ledger file up to date, so the
//              command that reads the file next sees every change the node holds.
//   apply   body: signed transactions in canonical form, one after another.
//           -> 0, the signatures (hex, one a line) the ledger did not keep;
//           -> 1, the error sentence, when the node could not read the batch or write its file.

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
  static ChangeRoute files() { return ChangeRoute(std::nullopt); }
  static ChangeRoute node(std::string socketPath) { return ChangeRoute(std::move(socketPath)); }

  bool viaNode() const { return socketPath_.has_value(); }

  // Applies the batch; returns the signatures (hex) the ledger did not keep, or the error that
  // stopped it ("Could not write the ledger file: ...", or why the node could not be asked).
  [[nodiscard]] Result<std::vector<std::string>> apply(Program& program, std::vector<Transaction> batch) const;

 private:
  explicit ChangeRoute(std::optional<std::string> socketPath) : socketPath_(std::move(socketPath)) {}
  std::optional<std::string> socketPath_;
};

}  // namespace varbo
