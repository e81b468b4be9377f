#include "main/program.h"

#include <unistd.h>

#include <cstdio>

namespace varbo {

Program::Program()
    : updateFn([this](SubsystemChange change) { update(change); }),
      logging(switches, updateFn),
      settings(switches, logging.settingsLogger),
      ledger(settings, logging.transactionsLogger, updateFn) {
  setHandler(SETTINGS, [this](SubsystemChange change) { settings.updateSettings(change); });
  setHandler(TRANSACTIONS, [this](SubsystemChange change) { ledger.updateTransactions(change); });
}

Program::~Program() {
  joinStartThreads();
  executor_.drain();
}

void Program::joinStartThreads() {
  if (stateCacheThread_.joinable()) stateCacheThread_.join();
  if (ledgerReadThread_.joinable()) ledgerReadThread_.join();
}

void Program::startLedgerRead() {
  ledgerReadThread_ = std::thread([this] {
    if (auto status = ledger.readTransactions(); !status) fatalStop(status.error());
  });
}

void Program::update(SubsystemChange change) {
  for (const Handler& handler : handlers_) {
    if (handler) executor_.submit([&handler, change] { handler(change); });
  }
}

Status Program::startUp(const EnvLookup& env) {
  if (auto status = settings.initSettings(env); !status) return status;
  // The lock sits beside the ledger: two processes on one data folder would overwrite each other.
  std::string lockPath = settings.transactionsFile().substr(0, settings.transactionsFile().rfind('/')) + "/lock";
  auto lock = InstanceLock::acquire(lockPath);
  if (!lock) return std::unexpected(lock.error());
  instanceLock_.emplace(std::move(*lock));
  if (auto status = settings.readSettings(); !status) return status;
  // The cached catalogue is shown until the ledger file has been evaluated; start-up does not wait.
  stateCacheThread_ = std::thread([this] { ledger.readStateCache(); });
  return {};
}

Status Program::shutDown() {
  // The start-up threads touch the ledger; the cache is written from the state they leave.
  joinStartThreads();
  ledger.writeStateCache();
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
