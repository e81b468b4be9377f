#include "gui/run_gui.h"

#include <QApplication>
#include <QMainWindow>
#include <cstdlib>

#include "gui/main_window.h"
#include "gui/theme.h"

namespace varbo {

void GuiRelay::updateGUI(SubsystemChange change) {
  LockGuard lock(lock_);
  if (window_) window_->updateGUI(change);
}

void GuiRelay::quit() {
  LockGuard lock(lock_);
  quitRequested_ = true;
  if (window_) window_->guiThread().post([window = window_] { window->mainWindow()->close(); });
}

void GuiRelay::fatalStop(const Error& error) {
  {
    LockGuard lock(lock_);
    if (!fatalError_) fatalError_ = error;
  }
  quit();
}

std::optional<Error> GuiRelay::fatalError() const {
  LockGuard lock(lock_);
  return fatalError_;
}

void GuiRelay::attach(MainWindow* window) {
  LockGuard lock(lock_);
  window_ = window;
  // Posted now, run once the event loop starts.
  if (window_ && quitRequested_) window_->guiThread().post([window] { window->mainWindow()->close(); });
}

bool displayAvailable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int runGui(int& argc, char** argv, GuiCore core, Settings& settings, Logger& guiLogger, const UpdateFn& update,
           bool needsBootstrapping, GuiRelay& relay) {
  QApplication app(argc, argv);
  // The desktop matches the window to the installed varbo.desktop (its name and icon).
  QGuiApplication::setDesktopFileName(QStringLiteral("varbo"));
  app.setWindowIcon(MainWindow::programIcon());
  Theme().apply(app);
  int code = 0;
  {
    MainWindow window(std::move(core), settings, guiLogger, update);
    window.initGUI(needsBootstrapping);
    relay.attach(&window);
    // Results published while the window was being built found no window to refresh.
    window.refreshBookList();
    code = app.exec();
    relay.attach(nullptr);
  }
  return code;
}

}  // namespace varbo
