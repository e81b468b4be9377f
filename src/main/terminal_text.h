#pragma once
// Text from outside the program (an online book database's answer, the running node's replies, a
// refusal that quotes a file) made safe to print on a terminal: control characters would move the
// cursor, recolour, retitle the window or worse. Removed: the C0 controls (but for line feeds and
// tabs in text of several lines), DEL, the C1 controls and bytes that are not UTF-8 (which a
// terminal may take for C1 controls). An escape sequence loses its ESC and shows as plain text.

#include <string>
#include <string_view>

namespace varbo {

enum class TextShape {
  // Line feeds and tabs stay.
  Lines,
  // One field on one line: line feeds, tabs and carriage returns become spaces.
  Field,
};

std::string terminalText(std::string_view text, TextShape shape);

}  // namespace varbo
