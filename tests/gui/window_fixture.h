#pragma once
// The window with a fake core around it, for the widget tests: one computer's worth of program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_core.h"
#include "page_fit.h"
#include "gui/main_window.h"

namespace varbo::test {

constexpr int WAIT_MS = 10000;

// One computer's worth of program around the window: switches, loggers, settings with a key pair
// and no root key, and a recorder of announced changes.
class WindowTest : public testing::Test {
 protected:
  WindowTest()
      : updateFn([this](SubsystemChange change) {
          std::lock_guard lock(updatesMutex);
          updates.push_back(change.bits);
        }),
        logging(switches, updateFn),
        settings(switches, logging.settingsLogger),
        fake(settings) {
    switches.logGUI = true;
    settings.usePaths("/nonexistent/settings", "/nonexistent/transactions", "/nonexistent/state");
    auto pair = generateKeyPair();
    EXPECT_TRUE(pair.has_value());
    settings.setKeys(Keys{pair->first, pair->second, std::nullopt});
  }

  ~WindowTest() override {
    window.reset();
    QApplication::processEvents();
  }

  MainWindow& open(bool needsBootstrapping) {
    window = std::make_unique<MainWindow>(fake.bind(), settings, logging.guiLogger, updateFn);
    window->initGUI(needsBootstrapping);
    return *window;
  }

  std::vector<uint8_t> changesOtherThanLog() {
    std::lock_guard lock(updatesMutex);
    std::vector<uint8_t> out;
    for (uint8_t bits : updates) {
      if (bits != SCLog.bits) out.push_back(bits);
    }
    return out;
  }

  bool logged(const std::string& text) const { return logCount(text) > 0; }
  int logCount(const std::string& text) const {
    int count = 0;
    for (int i = 0; i < logEntriesKept; ++i) {
      if (logging.logEntryAt(i).find("[GUI] " + text + "\n") != std::string::npos) ++count;
    }
    return count;
  }

  template <class W>
  W* find(const QString& accessibleName) const {
    for (W* widget : window->mainWindow()->findChildren<W*>()) {
      if (widget->accessibleName() == accessibleName && widget->isVisible()) return widget;
    }
    return nullptr;
  }

  QMessageBox* errorDialog() const { return window->mainWindow()->findChild<QMessageBox*>(); }

  void showAt(QSize size) { test::showAt(*window, size); }
  static void settle() { test::settleLayout(); }
  void expectPageFits() const { test::expectPageFits(*window); }

  QString pageName() const {
    QWidget* page = window->primaryPane().currentPage();
    return page ? page->accessibleName() : QString();
  }

  LogSwitches switches;
  std::mutex updatesMutex;
  std::vector<uint8_t> updates;
  UpdateFn updateFn;
  Logging logging;
  Settings settings;
  FakeCore fake;
  std::unique_ptr<MainWindow> window;
};

// The catalogue window's first size: 1280 x 720, within the screen it is on (the test platform's
// screen is narrower, so the bound is what these checks see).
inline QSize defaultWindowSize(const QWidget* window) {
  return QSize(1280, 720).boundedTo(window->screen()->availableGeometry().size());
}

}  // namespace varbo::test
