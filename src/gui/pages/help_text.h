#pragma once
// The texts of the information page's "Quick Help" and "Copyright" tabs, in Markdown.

#include <string>

namespace varbo {

// The short user guide: searching, adding a computer, crashes.
extern const char* const HELP_TEXT;
// The licence, exactly the LICENSE file at the repository's root (built in from it); ends with a
// line break.
extern const char* const LICENSE_TEXT;
// One sentence on the licence, then LICENSE_TEXT as a fenced code block. Made once at start-up.
extern const std::string LICENSE_MESSAGE_TEXT;

}  // namespace varbo
