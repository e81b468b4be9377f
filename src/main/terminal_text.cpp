/*
 * Cleans text in runs: terminalText cuts the input at each byte that breaks UTF-8, and appendValid
 * filters control characters from the well-formed run before it.
 */
#include "main/terminal_text.h"

#include "util/utf8.h"

namespace varbo {
namespace {

void appendValid(std::string& out, std::string_view valid, TextShape shape) {
  for (size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n' || c == '\t' || c == '\r') {
      // CR LF thus gives two spaces in a Field but one line feed in Lines.
      if (shape == TextShape::Field) {
        out += ' ';
      } else if (c != '\r') {
        out += static_cast<char>(c);
      }
    } else if (c < 0x20 || c == 0x7f) {
      // Dropped.
    } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // U+0080 to U+009F; the text is well formed, so the next byte continues this one.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string terminalText(std::string_view text, TextShape shape) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t bad = invalidUtf8Offset(text);
    appendValid(out, text.substr(0, bad), shape);
    // Must precede the removal: npos + 1 wraps to 0, which would remove nothing and loop forever.
    if (bad == std::string_view::npos) break;
    text.remove_prefix(bad + 1);
  }
  return out;
}

}  // namespace varbo
