#pragma once
// Whether the window's pane shows its page whole: for the tests of how pages use the width they have.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "gui/main_window.h"

namespace varbo::test {

inline void settleLayout() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Shows the window at `size` and lets its layout settle.
inline void showAt(MainWindow& window, QSize size) {
  window.mainWindow()->resize(size);
  window.mainWindow()->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window.mainWindow()));
  settleLayout();
}

// The pane's page is no wider than the part of the window that shows it, so nothing goes sideways
// off screen, and no label on it is cut: each has at least the height its text needs at its width
// (or, unwrapped, the width of its text) and lies within the page.
inline void expectPageFits(const MainWindow& window) {
  QScrollArea* scroll = nullptr;
  for (auto* area : window.mainWindow()->findChildren<QScrollArea*>()) {
    if (area->accessibleName() == QStringLiteral("Primary Pane Scroll")) scroll = area;
  }
  ASSERT_NE(scroll, nullptr);
  QWidget* page = const_cast<MainWindow&>(window).primaryPane().currentPage();
  ASSERT_NE(page, nullptr);
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
  for (QLabel* label : page->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(page) || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
    QRect inPage(label->mapTo(page, QPoint(0, 0)), label->size());
    EXPECT_LE(inPage.right(), page->width() - 1);
  }
}

}  // namespace varbo::test
