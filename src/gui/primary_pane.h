#pragma once
// The right side of the window: a container that always shows exactly one page, and the page's
// update hook, which receives every change notification while its page is shown.
//
// Threads: the page and its hook are swapped as a pair under primaryPaneLock, on the GUI thread.
// Other threads ask for a page through setPage(), which builds and sets it on the GUI thread in
// the order asked, so the page asked for last stays. notify() may be called from any thread; it
// runs the hook on a thread of its own, without the lock.

#include <QWidget>
#include <functional>

#include "gui/gui_thread.h"
#include "util/executor.h"
#include "util/mutex.h"
#include "util/subsystem_change.h"

namespace varbo {

using UpdateHook = std::function<void(SubsystemChange)>;

// A built page: its widget and its hook. The hook may run on any thread, also after its page has
// been replaced; it reaches its widgets only through GuiThread with QPointers.
struct Page {
  QWidget* widget = nullptr;
  UpdateHook hook;
  // Runs on the GUI thread once the page is shown (its log line); may be empty.
  std::function<void()> shown;
};

class PrimaryPane {
 public:
  // GUI thread. The container starts with the placeholder label "You should never see this!".
  explicit PrimaryPane(const GuiThread& gui);
  ~PrimaryPane();
  PrimaryPane(const PrimaryPane&) = delete;
  PrimaryPane& operator=(const PrimaryPane&) = delete;

  // The container; the window owns it once placed.
  QWidget* container() const { return pane_; }

  // GUI thread: shows `object` in place of the current page (which is deleted) and makes `hook`
  // the current hook. Takes ownership of `object`.
  void setPrimaryPane(QWidget* object, UpdateHook hook) EXCLUDES(primaryPaneLock);
  // Any thread: builds the page on the GUI thread, sets it and runs its `shown`; now when called there.
  void setPage(std::function<Page()> build);
  // Any thread: starts the current hook on a thread of its own with `change`.
  void notify(SubsystemChange change) EXCLUDES(primaryPaneLock);

  // GUI thread: the page shown and the number of objects in the container (always one).
  QWidget* currentPage() const;
  int objectCount() const;
  // Waits until every hook started so far has returned. For tests.
  void waitForHooks() { hooks_.waitIdle(); }
  // Waits for every hook started so far and starts no more. The window calls it while the pane
  // and everything a hook may call back into still exist.
  void stopHooks() { hooks_.drain(); }

 private:
  const GuiThread& gui_;
  QWidget* pane_;
  Mutex primaryPaneLock;
  UpdateHook primaryPaneHook GUARDED_BY(primaryPaneLock);
  Executor hooks_;
};

}  // namespace varbo
