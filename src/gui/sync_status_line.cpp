/*
 * Keeps two status bar labels in step with the peer node without blocking the GUI thread. The
 * timer and outside callers meet in refresh(), which starts a read loop on the worker unless one
 * is running. Each pass turns one overview into two texts and posts them to the GUI thread.
 */
#include "gui/sync_status_line.h"

#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTimer>

#include "gui/pages/controls.h"

namespace varbo {
namespace {

// Exchanges end without announcing anything when nothing moved; the line looks again this often.
constexpr int REFRESH_INTERVAL_MS = 1000;

}  // namespace

SyncStatusLine::SyncStatusLine(QMainWindow* window, std::function<SyncOverview()> read, const GuiThread& gui)
    : read_(std::move(read)), gui_(gui) {
  status_ = makeLabel(QString());
  status_->setAccessibleName(QStringLiteral("Sync Status"));
  lastExchange_ = makeLabel(QString());
  lastExchange_->setAccessibleName(QStringLiteral("Last Successful Exchange"));
  window->statusBar()->addWidget(status_, 1);
  window->statusBar()->addPermanentWidget(lastExchange_);
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(REFRESH_INTERVAL_MS);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { refresh(); });
  timer_->start();
  refresh();
}

SyncStatusLine::~SyncStatusLine() {
  // The timer goes first, so that no tick asks for another read while the worker drains.
  timer_.reset();
  worker_.drain();
}

void SyncStatusLine::refresh() {
  if (!read_) return;
  // Set before reading_ is tested, so a loop already running sees the request at its next pass or
  // in the check after it clears reading_.
  again_ = true;
  if (reading_.exchange(true)) return;
  worker_.submit([this] {
    while (again_.exchange(false)) {
      SyncOverview overview = read_();
      QString status = QString::fromStdString(syncStatusText(overview));
      QString last = QString::fromStdString(lastExchangeText(overview));
      gui_.post([statusLabel = status_, lastLabel = lastExchange_, status, last] {
        if (statusLabel && statusLabel->text() != status) statusLabel->setText(status);
        if (lastLabel && lastLabel->text() != last) lastLabel->setText(last);
      });
    }
    reading_ = false;
    // A request that came between the last look and the flag's clearing is not lost.
    if (again_.load()) refresh();
  });
}

}  // namespace varbo
