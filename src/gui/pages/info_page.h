#pragma once
// The information page: what a user needs to join computers together and to look into the
// program: keys, addresses, counts, the peers and when they last synced, the files, the version,
// the log, a short help and the licence. It changes nothing.
//
// Threads: built on the GUI thread. Its hook may run on any thread; it posts every widget change to
// the GUI thread, coalescing bursts, and reads the peer table off the GUI thread.

#include <QAbstractListModel>

#include "gui/pages/page_env.h"
#include "gui/primary_pane.h"

namespace varbo {

inline constexpr const char* VERSION_TEXT = "2.0";

// GUI thread: the page and its hook, with the three counts filled.
Page buildInfoPage(const PageEnv& env);

// The "Logs" tab's rows: always logEntriesKept of them; row 0 is the newest line of the ring, and a
// row is read from the ring each time it is drawn. GUI thread.
class LogListModel : public QAbstractListModel {
 public:
  LogListModel(std::function<std::string(int)> logEntryAt, QObject* parent);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Every row is read again when next drawn.
  void refresh();
  // How many refreshes have run. For tests.
  int refreshes() const { return refreshes_; }

 private:
  std::function<std::string(int)> logEntryAt_;
  int refreshes_ = 0;
};

}  // namespace varbo
