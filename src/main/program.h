#pragma once
// The spine: builds one of each subsystem, runs start-up and shutdown in their fixed order, and fans
// every announced change out to the subsystem handlers.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "settings/settings.h"
#include "transactions/ledger.h"
#include "util/executor.h"
#include "util/instance_lock.h"
#include "util/result.h"
#include "util/subsystem_change.h"

namespace varbo {

using Handler = std::function<void(SubsystemChange)>;

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Announces a change: each set handler runs on the executor, concurrently with the others and
  // off the caller's thread. Never blocks; safe while the caller holds its own locks.
  void update(SubsystemChange change);

  // The five handlers, in the order `update` starts them. Empty until their subsystem exists.
  enum HandlerSlot { GUI, NETWORKING, TRANSACTIONS, SETTINGS, SEARCH, HANDLER_COUNT };
  void setHandler(HandlerSlot slot, Handler handler) { handlers_[slot] = std::move(handler); }

  // Start-up steps up to the window: settings paths, the instance lock, the settings file, search,
  // the state cache load and networking. The first error is returned; the caller ends the program.
  [[nodiscard]] Status startUp(const EnvLookup& env = processEnvironment());
  // Starts the ledger file's read and evaluation on a thread of its own; a failure ends the process
  // with the error (fatalStop). Call after startUp, only when no bootstrap is needed.
  void startLedgerRead();
  // True when no root key is set and the window must run the first-start bootstrap.
  bool needsBootstrapping() const { return !settings.rootKey().has_value(); }
  // Shutdown after the window (or the headless wait): closes networking, writes the state cache,
  // drains the handlers so that no write is cut, and prints the ring. An error means exit status 2.
  [[nodiscard]] Status shutDown();

  // Waits for every handler started so far. For tests.
  void waitForHandlers() { executor_.waitIdle(); }

  UpdateFn updateFn;
  LogSwitches switches;
  Logging logging;
  Settings settings;
  Ledger ledger;

 private:
  void joinStartThreads();

  Executor executor_;
  std::array<Handler, HANDLER_COUNT> handlers_;
  std::optional<InstanceLock> instanceLock_;
  std::thread stateCacheThread_;
  std::thread ledgerReadThread_;
};

// Writes the error's text to standard error and ends the process with status 2, without running
// any later step or destructor.
[[noreturn]] void fatalStop(const Error& error);

}  // namespace varbo
