/*
 * Answers style questions from two constant tables and a set of font faces loaded on first use,
 * and installs the whole look on the application. apply() registers the faces, sets the Fusion
 * style, palette and font, then adds a style sheet that ends with the one from popupStyleSheet().
 * Palette and sheets take their colours through Color(), so a changed table row reaches them
 * alike.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <array>
#include <cassert>

namespace varbo {
namespace {

struct PaletteEntry {
  std::string_view role;
  const QColor& color;
};

// The roles share the few constants of theme.h, so changing a constant moves several roles at
// once: colorDarken alone serves disabled, disabledButton, hover, inputBackground, selection and
// shadow. To restyle a single role, change its row here.
const std::array<PaletteEntry, 15> colorPalette{{
    {"background", colorBackground},
    {"button", colorTrans},
    {"disabled", colorDarken},
    {"disabledButton", colorDarken},
    {"error", colorText},
    {"focus", colorDarkenMore},
    {"foreground", colorText},
    {"hover", colorDarken},
    {"inputBackground", colorDarken},
    {"placeholder", colorTextMod},
    {"pressed", colorText},
    {"primary", colorTextMod},
    {"scrollBar", colorDarkenMore},
    {"selection", colorDarken},
    {"shadow", colorDarken},
}};

struct SizeEntry {
  std::string_view name;
  float size;
};

// The sizes are whole numbers, so the casts to int in apply() and qtFont() lose nothing; a
// fraction would be cut off there.
constexpr std::array<SizeEntry, 10> SIZE_TABLE{{
    {"text", 16},
    {"headingText", 26},
    {"subHeadingText", 20},
    {"helperText", 12},
    {"padding", 3},
    {"inputBorder", 3},
    {"separator", 1},
    {"scrollBar", 20},
    {"scrollBarSmall", 10},
    {"iconInline", 20},
}};

// Reads the file from Qt's resource tree, which the ":/" prefix selects. With NDEBUG set the
// assert is gone, and a missing file yields a resource that has its name but empty content.
StaticResource loadResource(const char* name) {
  QFile file(QStringLiteral(":/") + QString::fromUtf8(name));
  bool opened = file.open(QIODevice::ReadOnly);
  // The faces are compiled into the program; a missing one is a build fault, not a user's.
  assert(opened && "embedded font missing from the resources");
  (void)opened;
  return StaticResource{name, file.readAll()};
}

// Writes a colour for a style sheet, with the alpha on the 0 to 255 scale of the other channels:
// colorDarken becomes "rgba(118, 84, 52, 34)".
QString rgba(const QColor& c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// `top` drawn over the opaque `bottom`: the colour a translucent one shows on the window, for what
// is a window of its own (a popup, a tooltip, a menu) and has nothing beneath it to blend with.
QColor over(const QColor& top, const QColor& bottom) {
  // Weights the two channels by alpha out of 255; the added 127 makes the integer division round
  // to the nearest. For colorDarken over colorBackground the red is (118 * 34 + 234 * 221 + 127) /
  // 255 = 219, and the whole colour is (219, 211, 198). The alpha of `bottom` is not looked at.
  auto mix = [&](int t, int b) { return (t * top.alpha() + b * (255 - top.alpha()) + 127) / 255; };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

}  // namespace

// Each face is a function static handed out by reference, so it keeps one address for the whole
// run. qtFont() compares those addresses, which returning copies would break.
const StaticResource& monoFont() {
  static const StaticResource font = loadResource("fonts/IBMPlexMono-Medium.ttf");
  return font;
}
const StaticResource& regularFont() {
  static const StaticResource font = loadResource("fonts/IBMPlexSerif-Medium.ttf");
  return font;
}
const StaticResource& boldFont() {
  static const StaticResource font = loadResource("fonts/IBMPlexSerif-Bold.ttf");
  return font;
}
const StaticResource& italicFont() {
  static const StaticResource font = loadResource("fonts/IBMPlexSerif-MediumItalic.ttf");
  return font;
}
const StaticResource& boldItalicFont() {
  static const StaticResource font = loadResource("fonts/IBMPlexSerif-BoldItalic.ttf");
  return font;
}

QColor Theme::Color(std::string_view name, ThemeVariant) const {
  for (const PaletteEntry& entry : colorPalette) {
    if (entry.role == name) return entry.color;
  }
  return colorText;
}

const StaticResource& Theme::Font(TextStyle style) const {
  if (style.monospace) return monoFont();
  // Tested before the single flags, or a bold italic run would stop at plain bold.
  if (style.bold && style.italic) return boldItalicFont();
  if (style.bold) return boldFont();
  if (style.italic) return italicFont();
  return regularFont();
}

QIcon Theme::Icon(std::string_view name) const {
  // The length is passed along because a string_view need not end in a null character. A name the
  // icon theme lacks gives a null icon.
  return QIcon::fromTheme(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

float Theme::Size(std::string_view name) const {
  for (const SizeEntry& entry : SIZE_TABLE) {
    if (entry.name == name) return entry.size;
  }
  return 0;
}

// Picks the face with Font(), then describes that face to Qt by family, weight and slant. Qt finds
// it by family name, so apply() must have registered the faces first.
QFont Theme::qtFont(TextStyle style) const {
  const StaticResource& face = Font(style);
  QFont font(style.monospace ? QStringLiteral("IBM Plex Mono") : QStringLiteral("IBM Plex Serif"));
  // Only the two weights and the italic that are built in exist; asking for exactly them keeps Qt
  // from synthesising a face.
  bool bold = &face == &boldFont() || &face == &boldItalicFont();
  // Both flags are read off the chosen face, not off `style`: monospace with bold gets the mono
  // face, so both are false and the weight stays Medium.
  bool italic = &face == &italicFont() || &face == &boldItalicFont();
  font.setWeight(bold ? QFont::Bold : QFont::Medium);
  font.setItalic(italic);
  // Qt needs a pixel size above 0, so the "text" row cannot be dropped from the table, where a
  // missing name gives 0.
  font.setPixelSize(static_cast<int>(Size("text")));
  font.setStyleHint(style.monospace ? QFont::Monospace : QFont::Serif);
  return font;
}

void Theme::apply(QApplication& app) const {
  // Has to come before setFont() below, whose font names its family and relies on the face being
  // registered.
  for (const StaticResource* face : {&monoFont(), &regularFont(), &boldFont(), &italicFont(), &boldItalicFont()}) {
    QFontDatabase::addApplicationFontFromData(face->Content);
  }
  // Fusion draws from the palette alone, so the program looks the same on every desktop.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  // Either variant would do here, as Color() ignores it.
  auto color = [this](std::string_view role) { return Color(role, ThemeVariant::Light); };
  QPalette palette;
  // All three groups first get the same colours, so an inactive window looks like the active one;
  // Disabled is adjusted after the loop.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, color("background"));
    palette.setColor(group, QPalette::WindowText, color("foreground"));
    palette.setColor(group, QPalette::Base, color("inputBackground"));
    palette.setColor(group, QPalette::AlternateBase, color("hover"));
    palette.setColor(group, QPalette::Text, color("foreground"));
    palette.setColor(group, QPalette::PlaceholderText, color("placeholder"));
    palette.setColor(group, QPalette::Button, color("button"));
    palette.setColor(group, QPalette::ButtonText, color("foreground"));
    palette.setColor(group, QPalette::BrightText, color("error"));
    palette.setColor(group, QPalette::Highlight, color("selection"));
    palette.setColor(group, QPalette::HighlightedText, color("foreground"));
    palette.setColor(group, QPalette::Link, color("primary"));
    palette.setColor(group, QPalette::LinkVisited, color("primary"));
    palette.setColor(group, QPalette::Shadow, color("shadow"));
    palette.setColor(group, QPalette::ToolTipBase, color("background"));
    palette.setColor(group, QPalette::ToolTipText, color("foreground"));
  }
  // Must follow the loop, which would otherwise overwrite the faint disabled text with the full
  // foreground colour.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, color("disabled"));
  }
  palette.setColor(QPalette::Disabled, QPalette::Button, color("disabledButton"));
  app.setPalette(palette);
  app.setFont(qtFont(TextStyle{}));

  // What the palette cannot say: paddings, borders, the states of buttons and the scroll bars.
  int padding = static_cast<int>(Size("padding"));
  int border = static_cast<int>(Size("inputBorder"));
  // "scrollBar" is both a size and a colour role: the size, 20, fills %13 and the colour fills
  // %14.
  int scrollBar = static_cast<int>(Size("scrollBar"));
  // Each arg() fills the lowest-numbered marker still left, so the calls must keep the order %1 to
  // %19, and removing the last use of a number would shift the values after it. With padding 3 and
  // separator 1, %6 is 9 pixels and the splitter handle's %16 is 1 + 2 * 3 = 7. The popup sheet
  // goes in last, when no later arg() can alter its text. A pressed button swaps the text and
  // background colours.
  app.setStyleSheet(QStringLiteral(
                        "QLineEdit { background: %1; border: %2px solid transparent; padding: %3px; }\n"
                        "QLineEdit:focus { border-color: %4; }\n"
                        "QLineEdit:read-only { background: %10; }\n"
                        "QPushButton { background: %5; border: %2px solid transparent; padding: %3px %6px; }\n"
                        "QPushButton:focus { border-color: %12; }\n"
                        "QPushButton:hover { background: %7; }\n"
                        "QPushButton:pressed { background: %8; color: %9; }\n"
                        "QPushButton:disabled { background: %10; }\n"
                        // Opaque, not transparent: a completer's or a select's list is a window of its own,
                        // which X draws black where nothing is painted.
                        "QListView { background: %9; border: none; }\n"
                        "QListView::item:hover { background: %7; }\n"
                        "QListView::item:selected { background: %11; color: %12; }\n"
                        "QListView::item:focus { border: %2px solid %12; }\n"
                        "QScrollArea { border: none; }\n"
                        "QScrollBar:vertical { width: %13px; background: transparent; }\n"
                        "QScrollBar:horizontal { height: %13px; background: transparent; }\n"
                        "QScrollBar::handle { background: %14; min-height: %13px; min-width: %13px; }\n"
                        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
                        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n"
                        "QSplitter::handle { background: %15; width: %16px; }\n"
                        // Fusion derives tab frames and selects from the button colour, and makes a
                        // transparent one opaque black: these say it in the palette's colours instead.
                        "QTabWidget::pane { border: none; border-top: %17px solid %15; }\n"
                        "QTabBar::tab { background: transparent; border: none; border-bottom: %2px solid transparent;"
                        " padding: %3px %6px; }\n"
                        "QTabBar::tab:selected { border-bottom-color: %18; }\n"
                        "QTabBar::tab:hover { background: %7; }\n"
                        "QComboBox { background: %1; border: %2px solid transparent; padding: %3px %6px %3px %3px; }\n"
                        "QComboBox:focus { border-color: %4; }\n"
                        "QComboBox QAbstractItemView { background: %9; color: %12; selection-background-color: %11;"
                        " selection-color: %12; }\n"
                        "%19")
                        .arg(rgba(color("inputBackground")))
                        .arg(border)
                        .arg(padding)
                        .arg(rgba(color("focus")))
                        .arg(rgba(color("button")))
                        .arg(padding * 3)
                        .arg(rgba(color("hover")))
                        .arg(rgba(color("pressed")))
                        .arg(rgba(color("background")))
                        .arg(rgba(color("disabledButton")))
                        .arg(rgba(color("selection")))
                        .arg(rgba(color("foreground")))
                        .arg(scrollBar)
                        .arg(rgba(color("scrollBar")))
                        .arg(rgba(color("shadow")))
                        .arg(static_cast<int>(Size("separator")) + 2 * padding)
                        .arg(static_cast<int>(Size("separator")))
                        .arg(rgba(color("primary")))
                        .arg(popupStyleSheet()));
}

// Builds the rules that apply() appends to its own sheet. Translucent roles are flattened against
// the background with over() before they are written out.
QString Theme::popupStyleSheet() const {
  auto color = [this](std::string_view role) { return Color(role, ThemeVariant::Light); };
  const QColor background = color("background");
  // The stronger of two edge colours: alpha 136 gives (172, 153, 130), while `line`, at alpha 34,
  // gives (219, 211, 198). `frame` outlines menus and tooltips; `line` divides menu entries and
  // header columns.
  const QString frame = rgba(over(color("scrollBar"), background));
  const QString line = rgba(over(color("shadow"), background));
  // Selection and hover name the same constant in the table, so `chosen` and `hover` come out
  // equal; they are kept apart so that either row can change alone.
  const QString chosen = rgba(over(color("selection"), background));
  const QString hover = rgba(over(color("hover"), background));
  // Fills %7 as 3 pixels, %8 as 9 and %9 as 24, after the six colours passed in one arg() call
  // have taken %1 to %6.
  int padding = static_cast<int>(Size("padding"));
  // Fusion paints headers, menus, tool buttons and tooltips from the button colour, which is
  // transparent here and comes out black: each is said in the palette's colours instead.
  return QStringLiteral(
             "QTreeView, QTableView { background: %1; alternate-background-color: %5; border: none; }\n"
             "QListView#completionPopup { border: 1px solid %2; }\n"
             "QHeaderView { background: %1; border: none; }\n"
             "QHeaderView::section { background: %1; color: %3; border: none; border-bottom: 1px solid %2;"
             " border-right: 1px solid %6; padding: %7px %8px; }\n"
             "QHeaderView::section:last, QHeaderView::section:only-one { border-right: none; }\n"
             "QHeaderView::section:hover { background: %5; }\n"
             "QTableCornerButton::section { background: %1; border: none; border-bottom: 1px solid %2; }\n"
             "QMenu { background: %1; color: %3; border: 1px solid %2; padding: %7px 0; }\n"
             "QMenu::item { background: transparent; padding: %7px %9px %7px %8px; }\n"
             "QMenu::item:selected { background: %4; color: %3; }\n"
             "QMenu::item:disabled { color: %10; }\n"
             "QMenu::separator { height: 1px; background: %6; margin: %7px %8px; }\n"
             "QMenuBar { background: %1; color: %3; }\n"
             "QMenuBar::item { background: transparent; padding: %7px %8px; }\n"
             "QMenuBar::item:selected, QMenuBar::item:pressed { background: %4; }\n"
             "QToolTip { background: %1; color: %3; border: 1px solid %2; padding: %7px; }\n"
             "QToolButton { background: transparent; border: 1px solid transparent; padding: %7px; }\n"
             "QToolButton:hover { background: %5; border-color: %6; }\n"
             "QToolButton:pressed, QToolButton:checked { background: %4; border-color: %2; }\n"
             "QAbstractScrollArea::corner { background: transparent; border: none; }\n"
             "QProgressBar { background: %5; border: 1px solid %6; color: %3; text-align: center; }\n"
             "QProgressBar::chunk { background: %11; }\n")
      .arg(rgba(background), frame, rgba(color("foreground")), chosen, hover, line)
      .arg(padding)
      .arg(padding * 3)
      .arg(padding * 8)
      .arg(rgba(over(color("disabled"), background)))
      .arg(rgba(over(color("primary"), background)));
}

}  // namespace varbo
