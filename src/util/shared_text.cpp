/*
 * Gives texts without a block one static empty string to return by reference, and streams a text
 * through str().
 */
#include "util/shared_text.h"

#include <ostream>

namespace varbo {

const std::string& SharedText::emptyText() noexcept {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

}  // namespace varbo
