// The program's entry: start-up, the window or the headless wait, shutdown.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "main/program.h"
#ifdef VARBO_WITH_GUI
#include "gui/run_gui.h"
#endif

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
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  if (auto status = program.shutDown(); !status) varbo::fatalStop(status.error());
  return 0;
}

#ifdef VARBO_WITH_GUI
int runWindow(int argc, char** argv, const sigset_t& stopSignals) {
  if (!varbo::displayAvailable()) {
    std::fputs("varbo: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
               "Run 'varbo --headless' to keep the catalogue in step without a window.\n",
               stderr);
    return 2;
  }
  // Outlives the program, whose handler threads call it until shutdown has drained them.
  varbo::GuiRelay relay;
  varbo::Program program;
  program.setHandler(varbo::Program::GUI, [&relay](varbo::SubsystemChange change) { relay.updateGUI(change); });
  if (auto status = program.startUp(); !status) varbo::fatalStop(status.error());

  // A stop signal closes the window, and the program shuts down as when the user closes it.
  std::thread signalWaiter([&relay, stopSignals] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    relay.quit();
  });

  // The ledger, the key text forms and the search are bound here as they join the program; until
  // then their callbacks stay empty and the window does without them.
  varbo::GuiCore core;
  core.fatalStop = [](const varbo::Error& error) { varbo::fatalStop(error); };
  int code = varbo::runGui(argc, argv, std::move(core), program.settings, program.logging.guiLogger, program.updateFn,
                           program.needsBootstrapping(), relay);

  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  if (auto status = program.shutDown(); !status) varbo::fatalStop(status.error());
  return code;
}
#endif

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
#ifdef VARBO_WITH_GUI
  if (!headless) return runWindow(argc, argv, stopSignals);
#endif
  return runHeadless(stopSignals);
}
