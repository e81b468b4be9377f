// The program's entry: start-up, the window or the headless wait, shutdown; or one command.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "main/cli.h"
#include "main/command_stop.h"
#include "main/program.h"
#include "util/thread_start.h"
#ifdef VARBO_WITH_GUI
#include "gui/run_gui.h"
#include "main/gui_core_binding.h"
#endif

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
  // A ledger that cannot be read stops the start. The stop comes back to this thread, which ends the
  // program's threads (the state cache load among them) before the process exits with the error.
  std::optional<varbo::Error> readFailure;
  {
    varbo::Program program;
    if (verbose) program.logging.ring.mirrorTo(stderr);
    if (auto status = program.startUp(varbo::processEnvironment(), {.networking = true, .controlMode = "headless"});
        !status) {
      varbo::fatalStop(status.error());
    }
    std::thread ledgerRead;
    if (!program.needsBootstrapping()) {
      auto read = [&program, &readFailure] {
        if (auto status = program.readLedgerAtStart(); !status) {
          readFailure = status.error();
          // Wakes the wait below as a stop signal would.
          ::kill(::getpid(), SIGTERM);
        }
      };
      // Refused a thread, the read runs here before the wait (a failure's signal is then pending).
      if (auto thread = varbo::startThread(read)) {
        ledgerRead = std::move(*thread);
      } else {
        read();
      }
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // Joined before readFailure is looked at: the read thread writes it.
    if (ledgerRead.joinable()) ledgerRead.join();
    if (!readFailure) {
      if (auto status = program.shutDown(); !status) varbo::fatalStop(status.error());
    }
  }
  if (readFailure) varbo::fatalStop(*readFailure);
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
  {
    varbo::Program program;
    program.setHandler(varbo::Program::GUI, [&relay](varbo::SubsystemChange change) { relay.updateGUI(change); });
    if (auto status = program.startUp(varbo::processEnvironment(), {.networking = true, .controlMode = "window", .lowerBackgroundBy = varbo::WINDOW_BACKGROUND_NICE});
        !status) {
      varbo::fatalStop(status.error());
    }

    // A stop signal closes the window, and the program shuts down as when the user closes it. The
    // relay remembers a stop that comes before the window exists. The waiter keeps waiting until
    // the window has closed, so no stop signal stays blocked and unseen meanwhile.
    std::atomic<bool> windowClosed{false};
    std::thread signalWaiter([&relay, &windowClosed, stopSignals] {
      for (;;) {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0) continue;
        if (windowClosed) return;
        relay.quit();
      }
    });

    // The window's fatal stop (a ledger that cannot be read at start) closes the window. The stop
    // comes back to this thread, which ends the program's threads before the process exits with the
    // error, as in the headless mode.
    varbo::GuiCore core = varbo::bindGuiCore(program);
    core.fatalStop = [&relay](const varbo::Error& error) { relay.fatalStop(error); };
    int code = varbo::runGui(argc, argv, std::move(core), program.settings, program.logging.guiLogger,
                             program.updateFn, program.needsBootstrapping(), relay);

    windowClosed = true;
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    if (!relay.fatalError()) {
      if (auto status = program.shutDown(); !status) varbo::fatalStop(status.error());
      return code;
    }
  }
  varbo::fatalStop(*relay.fatalError());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output or error that has gone away (`varbo --headless | true`) makes
  // writes there fail instead of killing the process, perhaps in the middle of a ledger write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // A command ends at a stop signal; only the window and the headless node wait for one to shut
  // down in order, so only they block the signals (which every thread started later inherits).
  if (!args.empty() && varbo::isCommand(args[0])) {
    varbo::installCommandStopSignals();
    return varbo::runCommand(args);
  }
  sigset_t stopSignals = blockStopSignals();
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
#ifdef VARBO_WITH_GUI
  if (!headless) return runWindow(argc, argv, stopSignals);
#endif
  (void)headless;
  return runHeadless(stopSignals, verbose);
}
