#pragma once
// What a page of the primary pane is built from: the window's core callbacks and records, passed in
// by value-like references. A page never reaches into the window; everything here outlives every
// page and every hook (the window drains the hooks before it lets go of them).

#include <QPointer>
#include <functional>

#include "gui/gui_core.h"
#include "gui/gui_thread.h"
#include "gui/theme.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "util/subsystem_change.h"

class QWidget;

namespace varbo {

struct PageEnv {
  const GuiCore& core;
  Settings& settings;
  Logger& guiLogger;
  const UpdateFn& update;
  const GuiThread& gui;
  const Theme& theme;
  // Dialogs open over it. GUI thread.
  QPointer<QWidget> window;
  // Runs slow work (a read that may wait on a sync pass) off the GUI thread; the work posts its
  // result back through `gui`. Work asked for after the window began to close is dropped.
  std::function<void(std::function<void()>)> runAside;
  // GUI thread: opens the list of deleted books in the pane. Empty: no way there.
  std::function<void()> openDeletedBooks;
};

}  // namespace varbo
