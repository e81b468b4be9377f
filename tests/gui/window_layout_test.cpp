// The window keeps its size, position and divider between runs in the cache folder, never in the
// settings file; it carries the program's icon.

#include <gtest/gtest.h>

#include <QIcon>
#include <QMainWindow>
#include <QSplitter>
#include <filesystem>
#include <fstream>

#include "gui/window_state.h"
#include "window_fixture.h"

namespace varbo {
namespace {

class WindowLayoutTest : public test::WindowTest {
 protected:
  WindowLayoutTest() {
    char pattern[] = "/tmp/varbo-layout-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/cache");
    settings.usePaths(dir + "/config/settings", dir + "/data/transactions", dir + "/cache/state");
  }
  ~WindowLayoutTest() override {
    window.reset();
    std::filesystem::remove_all(dir);
  }
  void close() {
    window.reset();
    QApplication::processEvents();
  }
  std::string dir;
};

TEST_F(WindowLayoutTest, SizeAndDividerComeBackInTheNextRun) {
  open(false);
  QMainWindow* main = window->mainWindow();
  main->resize(900, 610);
  window->split()->setSizes({320, 580});
  QList<int> sizes = window->split()->sizes();
  close();

  EXPECT_EQ(windowStateFile(settings), dir + "/cache/window");
  EXPECT_TRUE(std::filesystem::exists(dir + "/cache/window"));
  EXPECT_EQ(std::filesystem::status(dir + "/cache/window").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(dir + "/config/settings"));

  open(false);
  EXPECT_EQ(window->mainWindow()->size(), QSize(900, 610));
  EXPECT_EQ(window->split()->sizes(), sizes);
}

TEST_F(WindowLayoutTest, ADamagedFileOrTheFirstStartScreenGivesTheDefaults) {
  std::ofstream(dir + "/cache/window") << "geometry=not*base64\nsplit=\n";
  EXPECT_FALSE(readWindowState(dir + "/cache/window"));
  open(false);
  EXPECT_EQ(window->mainWindow()->size(), test::defaultWindowSize(window->mainWindow()));
  close();

  // The small first-start screen is not what the next run should open with.
  std::filesystem::remove(dir + "/cache/window");
  open(true);
  close();
  EXPECT_FALSE(std::filesystem::exists(dir + "/cache/window"));
}

TEST_F(WindowLayoutTest, TheWindowCarriesTheProgramsIcon) {
  open(false);
  QIcon icon = window->mainWindow()->windowIcon();
  ASSERT_FALSE(icon.isNull());
  QList<QSize> sizes = icon.availableSizes();
  for (int size : {16, 32, 48, 256}) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

}  // namespace
}  // namespace varbo
