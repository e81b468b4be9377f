#pragma once
// The rows of the book list: one per published search result, best first, showing the book's
// title. The row count is taken at each refresh; the rows are read from the results as published at
// drawing time, so a row can outrun a shorter list published since the last refresh. Such a row,
// and a row whose book has left the catalogue, shows empty until the next refresh.
//
// Threads: GUI thread only (Qt models are). Refreshes from other threads go through GuiThread.

#include <QAbstractListModel>

#include "gui/gui_core.h"
#include "logger/logger.h"

namespace varbo {

class BookListModel : public QAbstractListModel {
 public:
  // `core` and `guiLogger` outlive the model.
  BookListModel(const GuiCore& core, Logger& guiLogger, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Asks the results for their length again; every row is read afresh when next drawn. Never resets:
  // rows are inserted or removed at the end and the rest reported changed, so the work on the GUI
  // thread is that of the rows in view, however long the list.
  void refresh();
  // The text of row `row` as the list shows it, logging why a row is empty.
  QString rowText(int row) const;

 private:
  const GuiCore& core_;
  Logger& log_;
  int count_ = 0;
};

}  // namespace varbo
