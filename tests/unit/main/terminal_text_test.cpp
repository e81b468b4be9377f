// Text from outside made safe for a terminal: what is taken out, what stays, in both shapes.

#include <gtest/gtest.h>

#include "main/terminal_text.h"

namespace varbo {
namespace {

TEST(TerminalText, ControlsAreTakenOutAndTheRestStays) {
  struct Case {
    std::string in, lines, field;
  };
  const Case cases[] = {
      {"plain Zauberberg, Лев Толстой 東京 🙂", "plain Zauberberg, Лев Толстой 東京 🙂", "plain Zauberberg, Лев Толстой 東京 🙂"},
      // An escape sequence loses its ESC; BEL, NUL, backspace and DEL go.
      {"\x1b[31mred\x1b[0m\a\b\x7f!", "[31mred[0m!", "[31mred[0m!"},
      {std::string("a\0b", 3), "ab", "ab"},
      // C1 controls (CSI, NEL) and bytes that are not UTF-8 (a lone 0x9b is CSI to some terminals).
      {"x\xc2\x9b" "2Jy\xc2\x85z", "x2Jyz", "x2Jyz"},
      {"bad \x9b\xff\xc3 bytes", "bad  bytes", "bad  bytes"},
      // Characters next to the C1 block are kept.
      {"\xc2\xa0\xc2\xbf\xc3\x80", "\xc2\xa0\xc2\xbf\xc3\x80", "\xc2\xa0\xc2\xbf\xc3\x80"},
      // Lines keep their breaks and tabs; a field is one line.
      {"one\ttwo\r\nthree\n", "one\ttwo\nthree\n", "one two  three "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalText(c.in, TextShape::Lines), c.lines) << c.in;
    EXPECT_EQ(terminalText(c.in, TextShape::Field), c.field) << c.in;
  }
}

}  // namespace
}  // namespace varbo
