#pragma once
// The window's status line: how syncing stands ("Up to date with 2 computers", "Syncing with 1
// computer…", "Last sync with <peer> failed: <error>") and when an exchange last ended well. It
// reads the peer node off the GUI thread, once a second and whenever a change is announced, and
// posts the texts to its two labels.
//
// Threads: made, shown and destroyed on the GUI thread; refresh() from any thread.

#include <QLabel>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "gui/gui_thread.h"
#include "networking/sync_status.h"
#include "util/executor.h"

class QMainWindow;
class QTimer;

namespace varbo {

class SyncStatusLine {
 public:
  // Puts its labels into `window`'s status bar. `read` may wait (up to some tens of milliseconds);
  // it never runs on the GUI thread. An empty `read` leaves the line blank.
  SyncStatusLine(QMainWindow* window, std::function<SyncOverview()> read, const GuiThread& gui);
  // Stops the timer and waits for a read in progress.
  ~SyncStatusLine();
  SyncStatusLine(const SyncStatusLine&) = delete;
  SyncStatusLine& operator=(const SyncStatusLine&) = delete;

  // Any thread: reads the node again soon. Requests while a read runs are served by the next one.
  void refresh();
  // For tests: waits for the reads asked for so far (their texts are posted, not yet shown).
  void waitForReads() { worker_.waitIdle(); }

  QLabel* statusLabel() const { return status_; }
  QLabel* lastExchangeLabel() const { return lastExchange_; }

 private:
  std::function<SyncOverview()> read_;
  const GuiThread& gui_;
  QPointer<QLabel> status_;
  QPointer<QLabel> lastExchange_;
  std::unique_ptr<QTimer> timer_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> again_{false};
  Executor worker_;
};

}  // namespace varbo
