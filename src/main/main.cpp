// The program's entry: start-up, the window or the headless wait, shutdown; or one command.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/cli.h"
#include "main/program.h"

namespace {

constexpr const char* VERSION_TEXT = "2.0";

constexpr const char* USAGE_TEXT =
    "Usage: varbo [--headless [--verbose]] | COMMAND [ARGS] | --help | --version\n"
    "\n"
    "Keeps the catalogue of a shared book collection on every computer of the collection and keeps\n"
    "the copies in agreement over the local network.\n"
    "\n"
    "  --headless   run without a window until interrupted (SIGINT or SIGTERM), then print the log\n"
    "  --verbose    with --headless: also write each log line to standard error as it happens\n"
    "  --help       show this text (COMMAND --help shows a command's)\n"
    "  --version    show the program's version\n"
    "\n";

constexpr const char* FILES_TEXT =
    "\nFiles live in varbo/ under the XDG configuration, data and cache folders, or all under\n"
    "$VARBO_DIR when it is set.\n";

// Blocks the stop signals in every thread (threads inherit the mask), so that only sigwait sees them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int runHeadless(const sigset_t& stopSignals, bool verbose) {
  varbo::Program program;
  if (verbose) program.logging.ring.mirrorTo(stderr);
  if (auto status = program.startUp(varbo::processEnvironment(), {.networking = true}); !status) {
    varbo::fatalStop(status.error());
  }
  std::thread ledgerRead;
  if (!program.needsBootstrapping()) {
    ledgerRead = std::thread([&program] {
      if (auto status = program.ledger.readTransactions(); !status) varbo::fatalStop(status.error());
    });
  }
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  if (ledgerRead.joinable()) ledgerRead.join();
  if (auto status = program.shutDown(); !status) varbo::fatalStop(status.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals = blockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && varbo::isCommand(args[0])) return varbo::runCommand(args);
  bool headless = false;
  bool verbose = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE_TEXT, stdout);
      std::fputs(varbo::COMMANDS_HELP_TEXT, stdout);
      std::fputs(FILES_TEXT, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", VERSION_TEXT);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "varbo: unknown argument '%s'\n%s", arg.c_str(), USAGE_TEXT);
      return 2;
    }
  }
  // The window joins in a later step; until then the headless run is the program.
  (void)headless;
  return runHeadless(stopSignals, verbose);
}
