#include "gui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>
#include <string>

namespace varbo {
namespace {

uint32_t asRrggbbaa(const QColor& c) {
  return (uint32_t(c.red()) << 24) | (uint32_t(c.green()) << 16) | (uint32_t(c.blue()) << 8) | uint32_t(c.alpha());
}

class ThemeColorTest : public testing::TestWithParam<std::pair<const char*, uint32_t>> {};

TEST_P(ThemeColorTest, BothVariantsGiveThePaletteColour) {
  Theme theme;
  auto [role, expected] = GetParam();
  EXPECT_EQ(asRrggbbaa(theme.Color(role, ThemeVariant::Light)), expected) << role;
  EXPECT_EQ(asRrggbbaa(theme.Color(role, ThemeVariant::Dark)), expected) << role;
}

INSTANTIATE_TEST_SUITE_P(
    Palette, ThemeColorTest,
    testing::Values(std::pair{"background", 0xEAE7DCFFu}, std::pair{"button", 0x00000000u},
                    std::pair{"disabled", 0x76543422u}, std::pair{"disabledButton", 0x76543422u},
                    std::pair{"error", 0x3C1414FFu}, std::pair{"focus", 0x76543488u},
                    std::pair{"foreground", 0x3C1414FFu}, std::pair{"hover", 0x76543422u},
                    std::pair{"inputBackground", 0x76543422u}, std::pair{"placeholder", 0x623034AAu},
                    std::pair{"pressed", 0x3C1414FFu}, std::pair{"primary", 0x623034AAu},
                    std::pair{"scrollBar", 0x76543488u}, std::pair{"selection", 0x76543422u},
                    std::pair{"shadow", 0x76543422u}),
    [](const testing::TestParamInfo<std::pair<const char*, uint32_t>>& info) { return std::string(info.param.first); });

TEST(ThemeTest, SizesFollowTheTableAndUnknownNamesAreZero) {
  Theme theme;
  const std::pair<const char*, float> table[] = {
      {"text", 16},       {"headingText", 26}, {"subHeadingText", 20}, {"helperText", 12},
      {"padding", 3},     {"inputBorder", 3},  {"separator", 1},       {"scrollBar", 20},
      {"scrollBarSmall", 10}, {"iconInline", 20}, {"Text", 0},         {"", 0},
      {"lineSpacing", 0}};
  for (auto [name, size] : table) EXPECT_EQ(theme.Size(name), size) << name;
}

TEST(ThemeTest, FontChoiceFollowsTheFlagsInOrder) {
  Theme theme;
  struct Case {
    TextStyle style;
    const char* resource;
  } cases[] = {
      {{}, "fonts/IBMPlexSerif-Medium.ttf"},
      {{.bold = true}, "fonts/IBMPlexSerif-Bold.ttf"},
      {{.italic = true}, "fonts/IBMPlexSerif-MediumItalic.ttf"},
      {{.bold = true, .italic = true}, "fonts/IBMPlexSerif-BoldItalic.ttf"},
      {{.monospace = true}, "fonts/IBMPlexMono-Medium.ttf"},
      {{.bold = true, .monospace = true}, "fonts/IBMPlexMono-Medium.ttf"},
      {{.bold = true, .italic = true, .monospace = true}, "fonts/IBMPlexMono-Medium.ttf"},
  };
  for (const Case& c : cases) {
    const StaticResource& font = theme.Font(c.style);
    EXPECT_EQ(font.Name, c.resource);
    // The embedded bytes are the committed file, whole.
    QFile file(QStringLiteral(VARBO_SOURCE_DIR "/") + QString::fromStdString(font.Name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << font.Name;
    EXPECT_EQ(font.Content, file.readAll()) << font.Name;
  }
}

TEST(ThemeTest, IconsAreQtsOwn) {
  Theme theme;
  for (const char* name : {"document-save", "edit-copy", "no-such-icon-here"}) {
    QIcon ours = theme.Icon(name);
    QIcon qts = QIcon::fromTheme(QString::fromUtf8(name));
    EXPECT_EQ(ours.isNull(), qts.isNull()) << name;
    EXPECT_EQ(ours.name(), qts.name()) << name;
  }
}

TEST(ThemeTest, AppliedToQtWithTheEmbeddedFaces) {
  // main() applied the theme to the application.
  QPalette palette = QApplication::palette();
  EXPECT_EQ(palette.color(QPalette::Window), colorBackground);
  EXPECT_EQ(palette.color(QPalette::WindowText), colorText);
  EXPECT_EQ(palette.color(QPalette::PlaceholderText), colorTextMod);
  EXPECT_EQ(palette.color(QPalette::Highlight), colorDarken);

  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("IBM Plex Serif")));
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("IBM Plex Mono")));

  Theme theme;
  QFontInfo regular(QApplication::font());
  EXPECT_EQ(regular.family(), QStringLiteral("IBM Plex Serif"));
  EXPECT_EQ(regular.pixelSize(), 16);
  EXPECT_FALSE(regular.italic());

  QFontInfo mono(theme.qtFont({.monospace = true}));
  EXPECT_EQ(mono.family(), QStringLiteral("IBM Plex Mono"));
  EXPECT_TRUE(mono.fixedPitch());

  QFontInfo boldItalic(theme.qtFont({.bold = true, .italic = true}));
  EXPECT_EQ(boldItalic.family(), QStringLiteral("IBM Plex Serif"));
  EXPECT_EQ(boldItalic.weight(), QFont::Bold);
  EXPECT_TRUE(boldItalic.italic());
}

}  // namespace
}  // namespace varbo
