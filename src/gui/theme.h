#pragma once
// The program's own look: five colours, the built-in IBM Plex faces and a size table. Qt's own look
// is replaced wholesale by apply(); icons stay Qt's.
//
// Threads: the tables are constant and the font resources are loaded once, on first use, under the
// usual function-static guard, so every question may be asked from any thread. apply() and
// qtFont() touch the application and run on the GUI thread only.

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <string>
#include <string_view>

class QApplication;

namespace varbo {

enum class ThemeVariant { Light, Dark };

// The style flags of a run of text; a tab width, where one is given, plays no part.
struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
};

// A named piece of data built into the program.
struct StaticResource {
  std::string Name;
  QByteArray Content;
};

class Theme {
 public:
  // The colour of a role ("background", "foreground", "primary", ...); both variants get the same
  // colour. A role outside the palette gets the text colour, so nothing ever draws invisibly.
  QColor Color(std::string_view name, ThemeVariant variant) const;
  // The embedded face for the style: monospace wins over everything, then bold italic, bold, italic.
  const StaticResource& Font(TextStyle style) const;
  // Qt's own icon of that name.
  QIcon Icon(std::string_view name) const;
  // A size in device-independent pixels; 0 for a name not in the table.
  float Size(std::string_view name) const;

  // The Qt font for the style: the embedded face, at the "text" size. GUI thread; after apply().
  QFont qtFont(TextStyle style) const;
  // Registers the embedded faces and installs palette, font and sizes on the application. Call once,
  // before any window is made.
  void apply(QApplication& app) const;
  // The style sheet of what is drawn as a window of its own or from the button colour: item views
  // and their headers, menus, tooltips, tool buttons, progress bars. Opaque colours only.
  QString popupStyleSheet() const;
};

// The five program colours.
inline const QColor colorBackground{234, 231, 220, 255};
inline const QColor colorText{60, 20, 20, 255};
inline const QColor colorTextMod{98, 48, 52, 170};
inline const QColor colorDarken{118, 84, 52, 34};
inline const QColor colorDarkenMore{118, 84, 52, 136};
inline const QColor colorTrans{0, 0, 0, 0};

// The embedded faces, loaded from the program's resources on first use.
const StaticResource& monoFont();
const StaticResource& regularFont();
const StaticResource& boldFont();
const StaticResource& italicFont();
const StaticResource& boldItalicFont();

}  // namespace varbo
