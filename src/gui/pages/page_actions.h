#pragma once
// What a page may ask of the window, as callbacks: open another page, show an error, run slow work
// off the GUI thread and come back to it. Pages never reach into the window itself.
//
// Every callback is bound by the window, which outlives the pages, the workers it runs and the tasks
// it queues (queued tasks are dropped once the window closes).

#include <QString>
#include <functional>
#include <string>

#include "gui/gui_core.h"
#include "settings/settings.h"
#include "logger/logger.h"

class QWidget;

namespace varbo {

class Theme;

struct PageActions {
  // Any thread: the pages of the primary pane, each built afresh on the GUI thread.
  std::function<void()> openNothing;
  std::function<void(const std::string& bookId)> openBook;
  std::function<void(const std::string& bookId)> editBook;
  std::function<void(const std::string& bookId)> openHistory;
  std::function<void()> openDeletedBooks;
  // GUI thread: the error dialog over the main window with `message`.
  std::function<void(const QString& message)> showError;
  // GUI thread: the page shown in the pane now.
  std::function<QWidget*()> currentPage;
  // Any thread: runs `work` on a worker thread, never the GUI thread. The window waits for it
  // before it goes away.
  std::function<void(std::function<void()> work)> runInBackground;
  // Any thread: queues `task` to run on the GUI thread; dropped once the window closes.
  std::function<void(std::function<void()> task)> postToGui;
};

// Everything a page is built from; a plain value, copied into the page and its callbacks. The
// pointees are the window's and outlive every page, hook and worker.
struct PageContext {
  const GuiCore* core = nullptr;
  Logger* guiLogger = nullptr;
  const Theme* theme = nullptr;
  PageActions actions;
  // Keys are shown in its preferred form, its own key with "(me)". Never null in a page.
  const Settings* settings = nullptr;
};

}  // namespace varbo
