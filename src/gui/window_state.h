#pragma once
// The window's size, position and divider and the book list's columns, kept between runs in a small file of its own beside the
// state cache (in the cache folder): never in the settings file, whose format is fixed. Losing the
// file costs only the default layout, so every failure to read it is silent and a damaged or
// foreign file reads as no state. GUI thread.

#include <QByteArray>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "util/result.h"

namespace varbo {

// A window state file is a few hundred bytes; anything larger is not ours and is not read.
inline constexpr size_t WINDOW_STATE_MAX_BYTES = 64 * 1024;

struct WindowState {
  // QWidget::saveGeometry() of the main window.
  QByteArray geometry;
  // QSplitter::saveState() of the divider between the book list and the pane.
  QByteArray split;
  // QHeaderView::saveState() of the book list's columns: which are shown, and their widths.
  QByteArray columns;
};

// "window" in the folder of the state cache.
std::string windowStateFile(const Settings& settings);

std::optional<WindowState> readWindowState(const std::string& path);
// Replaces the file whole (atomically, mode 0600).
[[nodiscard]] Status writeWindowState(const std::string& path, const WindowState& state);

}  // namespace varbo
