#pragma once
// The window's entry for the program's spine: no Qt in this header, so main() needs none.

#include <optional>

#include "gui/gui_core.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "util/mutex.h"
#include "util/subsystem_change.h"

namespace varbo {

class MainWindow;

// Forwards change notifications to the window while it exists and drops them before and after.
// Set as the program's GUI handler before start-up; it must outlive every handler thread.
class GuiRelay {
 public:
  // Any thread; returns at once.
  void updateGUI(SubsystemChange change) EXCLUDES(lock_);
  // Any thread: closes the window, which ends runGui's event loop. Before the window is attached,
  // the request is kept and the window closes as soon as its event loop runs.
  void quit() EXCLUDES(lock_);
  // Any thread: the window's fatal stop. Keeps the first error and closes the window as quit() does;
  // the caller reports the error once the program's threads have ended.
  void fatalStop(const Error& error) EXCLUDES(lock_);
  // The error kept by fatalStop(), if any.
  std::optional<Error> fatalError() const EXCLUDES(lock_);

  // runGui's own: the window the notifications go to, or nullptr.
  void attach(MainWindow* window) EXCLUDES(lock_);

 private:
  mutable Mutex lock_;
  MainWindow* window_ GUARDED_BY(lock_) = nullptr;
  bool quitRequested_ GUARDED_BY(lock_) = false;
  std::optional<Error> fatalError_ GUARDED_BY(lock_);
};

// Whether there is a display to open the window on: a platform chosen through QT_QPA_PLATFORM, or an
// X11 or Wayland display named in the environment.
bool displayAvailable();

// Main thread, once: makes the application, applies the theme, builds the window (the bootstrap
// screen when `needsBootstrapping`, otherwise the split and the ledger read) and runs the event loop
// until the window is closed. Everything passed in outlives the call. Returns the loop's exit code.
int runGui(int& argc, char** argv, GuiCore core, Settings& settings, Logger& guiLogger, const UpdateFn& update,
           bool needsBootstrapping, GuiRelay& relay);

}  // namespace varbo
