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

StaticResource loadResource(const char* name) {
  QFile file(QStringLiteral(":/") + QString::fromUtf8(name));
  bool opened = file.open(QIODevice::ReadOnly);
  // The faces are compiled into the program; a missing one is a build fault, not a user's.
  assert(opened && "embedded font missing from the resources");
  (void)opened;
  return StaticResource{name, file.readAll()};
}

QString rgba(const QColor& c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace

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
  if (style.bold && style.italic) return boldItalicFont();
  if (style.bold) return boldFont();
  if (style.italic) return italicFont();
  return regularFont();
}

QIcon Theme::Icon(std::string_view name) const {
  return QIcon::fromTheme(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

float Theme::Size(std::string_view name) const {
  for (const SizeEntry& entry : SIZE_TABLE) {
    if (entry.name == name) return entry.size;
  }
  return 0;
}

QFont Theme::qtFont(TextStyle style) const {
  const StaticResource& face = Font(style);
  QFont font(style.monospace ? QStringLiteral("IBM Plex Mono") : QStringLiteral("IBM Plex Serif"));
  // Only the two weights and the italic that are built in exist; asking for exactly them keeps Qt
  // from synthesising a face.
  bool bold = &face == &boldFont() || &face == &boldItalicFont();
  bool italic = &face == &italicFont() || &face == &boldItalicFont();
  font.setWeight(bold ? QFont::Bold : QFont::Medium);
  font.setItalic(italic);
  font.setPixelSize(static_cast<int>(Size("text")));
  font.setStyleHint(style.monospace ? QFont::Monospace : QFont::Serif);
  return font;
}

void Theme::apply(QApplication& app) const {
  for (const StaticResource* face : {&monoFont(), &regularFont(), &boldFont(), &italicFont(), &boldItalicFont()}) {
    QFontDatabase::addApplicationFontFromData(face->Content);
  }
  // Fusion draws from the palette alone, so the program looks the same on every desktop.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  auto color = [this](std::string_view role) { return Color(role, ThemeVariant::Light); };
  QPalette palette;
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
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, color("disabled"));
  }
  palette.setColor(QPalette::Disabled, QPalette::Button, color("disabledButton"));
  app.setPalette(palette);
  app.setFont(qtFont(TextStyle{}));

  // What the palette cannot say: paddings, borders, the states of buttons and the scroll bars.
  int padding = static_cast<int>(Size("padding"));
  int border = static_cast<int>(Size("inputBorder"));
  int scrollBar = static_cast<int>(Size("scrollBar"));
  app.setStyleSheet(QStringLiteral(
                        "QLineEdit { background: %1; border: %2px solid transparent; padding: %3px; }\n"
                        "QLineEdit:focus { border-color: %4; }\n"
                        "QLineEdit:read-only { background: %10; }\n"
                        "QPushButton { background: %5; border: %2px solid transparent; padding: %3px %6px; }\n"
                        "QPushButton:focus { border-color: %12; }\n"
                        "QPushButton:hover { background: %7; }\n"
                        "QPushButton:pressed { background: %8; color: %9; }\n"
                        "QPushButton:disabled { background: %10; }\n"
                        "QListView { background: transparent; border: none; }\n"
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
                        " selection-color: %12; }\n")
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
                        .arg(rgba(color("primary"))));
}

}  // namespace varbo
