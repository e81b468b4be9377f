// The program's entry: start-up, the window or the headless wait, shutdown.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "main/program.h"

namespace {

constexpr const char* VERSION_TEXT = "2.0";

constexpr const char* USAGE_TEXT =
    "Usage: varbo [--headless] | --help | --version\n"
    "\n"
    "Keeps the catalogue of a shared book collection on every computer of the collection and keeps\n"
    "the copies in agreement over the local network.\n"
    "\n"
    "  --headless   run without a window until interrupted (SIGINT or SIGTERM)\n"
    "  --help       show this text\n"
    "  --version    show the program's version\n"
    "\n"
    "Files live under the XDG folders, or all under $VARBO_DIR when it is set.\n";

// Blocks the stop signals in every thread (threads inherit the mask), so that only sigwait sees them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int runHeadless(const sigset_t& stopSignals) {
  varbo::Program program;
  if (auto status = program.startUp(); !status) varbo::fatalStop(status.error());
  if (!program.needsBootstrapping()) program.startLedgerRead();
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  if (auto status = program.shutDown(); !status) varbo::fatalStop(status.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals = blockStopSignals();
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE_TEXT, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", VERSION_TEXT);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    std::fprintf(stderr, "varbo: unknown argument '%s'\n%s", argv[i], USAGE_TEXT);
    return 2;
  }
  if (!headless) {
    // The window joins in a later step; until then the headless run is the program.
    headless = true;
  }
  return runHeadless(stopSignals);
}
