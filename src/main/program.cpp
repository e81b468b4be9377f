#include "main/program.h"

#include <unistd.h>

#include <cstdio>

namespace varbo {

Program::Program()
    : updateFn([this](SubsystemChange change) { update(change); }),
      logging(switches, updateFn),
      settings(switches, logging.settingsLogger),
      // TODO(ledger): until the ledger joins the program, the search sees one empty catalogue.
      // Replace this lambda with the ledger's state() when merging it.
      search([] {
        static const StatePtr EMPTY_STATE = std::make_shared<const State>();
        return EMPTY_STATE;
      }, logging.searchLogger, updateFn) {
  setHandler(SETTINGS, [this](SubsystemChange change) { settings.updateSettings(change); });
  setHandler(SEARCH, [this](SubsystemChange change) { search.updateSearch(change); });
}

Program::~Program() {
  // The worker announces through the executor; stop it first so nothing is submitted during the drain.
  search.stopSearch();
  executor_.drain();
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
  search.initSearch();
  return {};
}

Status Program::shutDown() {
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
