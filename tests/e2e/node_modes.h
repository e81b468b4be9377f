#pragma once
// The two ways the binary runs a node, for tests that check both alike.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace varbo::test {

struct NodeMode {
  const char* name;
  std::vector<std::string> argv;
  // Added to the test's own environment.
  std::map<std::string, std::string> env;
};

// Headless and, in a build with the window, the window on Qt's offscreen platform: the same start-up
// order as on a display.
inline std::vector<NodeMode> nodeModes() {
  std::vector<NodeMode> modes{{"headless", {VARBO_BINARY, "--headless"}, {}}};
#ifdef VARBO_WITH_GUI
  // Qt is not built with ThreadSanitizer; its own hand-offs are left to the window tests' suppressions.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  std::string tsanOptions = (tsan ? std::string(tsan) + ":" : "") + "suppressions=" VARBO_SOURCE_DIR "/tests/gui/tsan.supp";
  modes.push_back({"window", {VARBO_BINARY}, {{"QT_QPA_PLATFORM", "offscreen"}, {"TSAN_OPTIONS", tsanOptions}}});
#endif
  return modes;
}

}  // namespace varbo::test
