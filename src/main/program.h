#pragma once
// The spine: builds one of each subsystem, runs start-up and shutdown in their fixed order, and fans
// every announced change out to the subsystem handlers.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "control/control_socket.h"
#include "logger/logger.h"
#include "networking/peer_node.h"
#include "search/search.h"
#include "settings/settings.h"
#include "transactions/ledger.h"
#include "util/executor.h"
#include "util/instance_lock.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/subsystem_change.h"

namespace varbo {

using Handler = std::function<void(SubsystemChange)>;

// How long a starting window or node waits for the files' lock: a command reading the files holds
// it for a moment, and a start must not fail for that.
inline constexpr std::chrono::milliseconds LOCK_PATIENCE{5000};

struct StartOptions {
  // Without the lock, start-up goes on when another process holds the files (read-only tools).
  bool requireLock = true;
  // The search worker and the state cache load: for the window and the headless node.
  bool background = true;
  // The peer node with discovery (options from the environment: VARBO_MDNS, VARBO_LISTEN,
  // VARBO_PEERS): for the window and the headless node only, never for a command.
  bool networking = false;
  // With networking: the control socket, through which commands hand their changes to this
  // process, opened once the ledger file has been read; the text names the process in
  // `varbo status` ("window", "headless"). Empty: no socket.
  const char* controlMode = nullptr;
  // Nice steps by which background threads (sync, signature checks, file writes) run below the
  // starting thread: the window's process sets WINDOW_BACKGROUND_NICE. 0: all alike.
  int lowerBackgroundBy = 0;
};

// Enough for the GUI thread to be chosen first on a busy machine, not so much that a large sync
// starves behind other programs.
inline constexpr int WINDOW_BACKGROUND_NICE = 5;

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Announces a change: each set handler runs on the executor, concurrently with the others and
  // off the caller's thread. Never blocks; safe while the caller holds its own locks. A handler
  // never runs beside itself: what is announced while it runs or waits to run is merged into its
  // next run, so a flood of changes (a peer's every refused transaction logs) holds one task per
  // handler, queued or running, not a thread per change.
  void update(SubsystemChange change) EXCLUDES(handlersLock_);

  // The five handlers, in the order `update` starts them. Empty until their subsystem exists.
  enum HandlerSlot { GUI, NETWORKING, TRANSACTIONS, SETTINGS, SEARCH, HANDLER_COUNT };
  void setHandler(HandlerSlot slot, Handler handler) EXCLUDES(handlersLock_) {
    LockGuard lock(handlersLock_);
    handlers_[slot] = std::move(handler);
  }

  // Start-up steps up to the window: settings paths, the instance lock, the settings file, the
  // search worker, the state cache load (on a thread of its own) and, when asked, networking. The
  // first error is returned; the caller ends the program.
  [[nodiscard]] Status startUp(const EnvLookup& env = processEnvironment(), StartOptions options = {});
  // Reads and evaluates the ledger file, once at start when a root key is set (on a thread of its
  // own). Until it has ended, no exchange with a peer runs and no write of the ledger file happens
  // (a write is held back and done after the read), so nothing replaces the file before it was
  // read. The read's error is returned; the caller ends the program.
  [[nodiscard]] Status readLedgerAtStart() EXCLUDES(startReadLock_);
  // True when no root key is set and the window must run the first-start bootstrap.
  bool needsBootstrapping() const { return !settings.rootKey().has_value(); }
  // True when this process holds the files' lock.
  bool holdsLock() const { return instanceLock_.has_value(); }
  // Shutdown after the window (or the headless wait): closes networking, writes the state cache,
  // waits for the handlers so that no write is cut, and prints the ring. An error means status 2.
  [[nodiscard]] Status shutDown();

  // The control socket's path while it is open; empty otherwise.
  std::string controlPath() const EXCLUDES(controlLock_);

  // Waits for every handler started so far.
  void waitForHandlers() { executor_.waitIdle(); }

  UpdateFn updateFn;
  LogSwitches switches;
  Logging logging;
  Settings settings;
  Ledger ledger;
  Search search;
  // Declared after the ledger it syncs, so it is gone before the ledger is.
  PeerNode peerNode;

 private:
  Executor executor_;
  Mutex handlersLock_;
  std::array<Handler, HANDLER_COUNT> handlers_ GUARDED_BY(handlersLock_);
  // Per handler: the changes its next run receives, and whether a task of it is queued or running.
  std::array<SubsystemChange, HANDLER_COUNT> pending_ GUARDED_BY(handlersLock_){};
  std::array<bool, HANDLER_COUNT> scheduled_ GUARDED_BY(handlersLock_){};
  // Runs the handler of `slot` until nothing is pending for it.
  void runHandler(size_t slot) EXCLUDES(handlersLock_);
  // A write of the ledger file asked for while the read at start is pending is held back.
  bool holdLedgerWrite() EXCLUDES(startReadLock_);

  // Since the bootstrap ended, the settings wait for a successful write of the ledger file. Only
  // the settings handler, which never runs beside itself, touches it.
  bool settingsAwaitLedger_ = false;

  Mutex startReadLock_;
  bool ledgerReadPending_ GUARDED_BY(startReadLock_) = false;
  bool ledgerWriteHeld_ GUARDED_BY(startReadLock_) = false;
  // Opens the control socket (a failure is logged: commands then refuse as without a node).
  void startControl() EXCLUDES(controlLock_);
  void stopControl() EXCLUDES(controlLock_);

  std::optional<InstanceLock> instanceLock_;
  EnvLookup env_;
  std::string controlMode_;
  mutable Mutex controlLock_;
  std::unique_ptr<control::ControlServer> control_ GUARDED_BY(controlLock_);
  std::thread stateCacheLoad_;
  bool background_ = false;
};

// Writes the error's text to standard error and ends the process with status 2, without running
// any later step or destructor.
[[noreturn]] void fatalStop(const Error& error);

}  // namespace varbo
