#include "main/program.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "main/control_service.h"
#include "util/atomic_file.h"
#include "util/thread_start.h"

namespace varbo {

Program::Program()
    : updateFn([this](SubsystemChange change) { update(change); }),
      logging(switches, updateFn),
      settings(switches, logging.settingsLogger),
      ledger(settings, logging.transactionsLogger, updateFn),
      search([this] { return ledger.state(); }, logging.searchLogger, updateFn),
      peerNode(settings, ledger, logging.networkingLogger, logging.protocolLogger) {
  setHandler(NETWORKING, [this](SubsystemChange change) { peerNode.updateNetworking(change); });
  setHandler(TRANSACTIONS, [this](SubsystemChange change) {
    if (change.Is(SCTransactions) && holdLedgerWrite()) return;
    ledger.updateTransactions(change);
  });
  setHandler(SETTINGS, [this](SubsystemChange change) {
    // Settings that name a root key make every later start read the ledger file, so at the end of
    // the bootstrap the ledger file is written (and synced) before them: a power cut between the
    // two leaves a first start again, never a root key without a ledger.
    if (change.Is(SCBootstrapped)) settingsAwaitLedger_ = true;
    if (!settingsAwaitLedger_) {
      settings.updateSettings(change);
      return;
    }
    if (!change.Is(SCSettings) && !change.Is(SCTransactions)) return;
    if (auto status = ledger.writeTransactions(); !status) {
      // Tried again with the next change.
      logging.settingsLogger.log("Settings not written until the ledger file is:", status.error());
      return;
    }
    settingsAwaitLedger_ = false;
    settings.updateSettings(change | SCSettings);
  });
  setHandler(SEARCH, [this](SubsystemChange change) { search.updateSearch(change); });
  // Handlers whose thread the system refused wait for a worker (or for shutdown). The line goes with
  // the ledger's, whose file write is the work that then waits.
  executor_.onStartFailure(
      [this](const Error& error) { logging.transactionsLogger.log("Failed to start a handler thread:", error); });
}

Program::~Program() {
  // Commands' requests evaluate into the ledger; they end first.
  stopControl();
  // Exchanges evaluate into the ledger and announce; they end before anything else goes.
  (void)peerNode.stopNetworking();
  if (stateCacheLoad_.joinable()) stateCacheLoad_.join();
  // The worker announces through the executor; stop it first so nothing is submitted during the drain.
  search.stopSearch();
  executor_.drain();
}

void Program::update(SubsystemChange change) {
  std::array<bool, HANDLER_COUNT> start{};
  {
    LockGuard lock(handlersLock_);
    for (size_t slot = 0; slot < HANDLER_COUNT; ++slot) {
      if (!handlers_[slot]) continue;
      pending_[slot] = pending_[slot] | change;
      start[slot] = !std::exchange(scheduled_[slot], true);
    }
  }
  for (size_t slot = 0; slot < HANDLER_COUNT; ++slot) {
    if (start[slot]) executor_.submit([this, slot] { runHandler(slot); });
  }
}

void Program::runHandler(size_t slot) {
  for (;;) {
    Handler handler;
    SubsystemChange change;
    {
      LockGuard lock(handlersLock_);
      change = std::exchange(pending_[slot], SubsystemChange{});
      if (change.bits == 0) {
        scheduled_[slot] = false;
        return;
      }
      // A copy: the handler may be replaced (a command switching file writes off) while it runs.
      handler = handlers_[slot];
    }
    if (handler) handler(change);
  }
}

Status Program::startUp(const EnvLookup& env, StartOptions options) {
  env_ = env;
  lowerBackgroundThreads(options.lowerBackgroundBy);
  if (auto status = settings.initSettings(env); !status) return status;
  // The lock sits beside the ledger: two processes on one data folder would overwrite each other.
  std::string lockPath = settings.transactionsFile().substr(0, settings.transactionsFile().rfind('/')) + "/lock";
  // A command reading the files holds the lock for a moment; a node starting meanwhile waits for it.
  auto lock = InstanceLock::acquire(lockPath, options.requireLock ? LOCK_PATIENCE : std::chrono::milliseconds(0));
  if (lock) {
    instanceLock_.emplace(std::move(*lock));
  } else if (options.requireLock) {
    return std::unexpected(lock.error());
  }
  if (holdsLock()) {
    // Nobody else writes these files now: temporaries beside them are what cut writes left.
    for (const std::string* file : {&settings.settingsFile(), &settings.transactionsFile(), &settings.stateFile()}) {
      for (const std::string& removed : removeStaleTemporaries(*file)) {
        logging.transactionsLogger.log("Removed", removed, "left by a write that was cut short");
      }
    }
  }
  if (auto status = settings.readSettings(); !status) return status;
  background_ = options.background;
  if (background_) {
    search.initSearch();
    // Without a thread of its own the cache loads here, before start-up goes on.
    if (auto thread = startThread([this] { ledger.readStateCache(); })) {
      stateCacheLoad_ = std::move(*thread);
    } else {
      ledger.readStateCache();
    }
  }
  if (options.networking && !needsBootstrapping()) {
    LockGuard guard(startReadLock_);
    ledgerReadPending_ = true;
    peerNode.holdExchangesUntilLedgerRead();
  }
  if (options.networking) {
    auto networking = NetworkingOptions::fromEnvironment(env);
    if (!networking) return std::unexpected(networking.error());
    if (auto status = peerNode.initNetworking(std::move(*networking)); !status) return status;
    controlMode_ = options.controlMode ? options.controlMode : "";
    // With a ledger file to read, the socket opens when the read has ended: a change handed over
    // before would be written over a file not yet read.
    if (needsBootstrapping()) startControl();
  }
  return {};
}

void Program::startControl() {
  if (controlMode_.empty() || !holdsLock()) return;
  auto path = controlSocketPath(settings, env_, true);
  if (!path) {
    logging.networkingLogger.log("Control socket not opened:", path.error());
    return;
  }
  Logger& log = logging.networkingLogger;
  auto server = control::ControlServer::listen(*path, makeControlHandler(*this, controlMode_),
                                               [&log](const std::string& text) { log.log(text); });
  if (!server) {
    log.log("Control socket not opened:", server.error());
    return;
  }
  log.log("Commands are taken on", *path);
  LockGuard lock(controlLock_);
  control_ = std::move(*server);
}

void Program::stopControl() {
  std::unique_ptr<control::ControlServer> server;
  {
    LockGuard lock(controlLock_);
    server = std::move(control_);
  }
  if (server) server->stop();
}

std::string Program::controlPath() const {
  LockGuard lock(controlLock_);
  return control_ ? control_->path() : std::string();
}

bool Program::holdLedgerWrite() {
  LockGuard guard(startReadLock_);
  if (ledgerReadPending_) ledgerWriteHeld_ = true;
  return ledgerReadPending_;
}

Status Program::readLedgerAtStart() {
  if (auto status = ledger.readTransactions(); !status) return status;
  bool held = false;
  {
    LockGuard guard(startReadLock_);
    ledgerReadPending_ = false;
    held = std::exchange(ledgerWriteHeld_, false);
  }
  if (held) ledger.updateTransactions(SCTransactions);
#if defined(__GLIBC__)
  // The read's parse buffers and the State it replaced lie freed between live blocks, where the
  // allocator would keep their pages for good; a large catalogue's start leaves tens of megabytes.
  malloc_trim(0);
#endif
  peerNode.ledgerReadEnded();
  // An empty ledger announces no change, yet a computer that has just joined must fetch the
  // catalogue from the peers it was given rather than wait for one of them to find it.
  if (!held && ledger.currentTransactionVersion() == "none") peerNode.updateNetworking(SCBootstrapped);
  startControl();
  return {};
}

Status Program::shutDown() {
  stopControl();
  if (auto status = peerNode.stopNetworking(); !status) return status;
  if (stateCacheLoad_.joinable()) stateCacheLoad_.join();
  if (background_) ledger.writeStateCache();
  // A search in progress ends here, so its announcement is among the handlers waited for below.
  search.stopSearch();
  // Handlers may still be writing the ledger or settings file; let them finish before the ring
  // is printed and the objects they touch go away.
  executor_.waitIdle();
  logging.stopLogger();
  return {};
}

void fatalStop(const Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.text().c_str());
  std::fflush(stderr);
  ::_exit(2);
}

}  // namespace varbo
