/*
 * Turns three opaque Qt state values into a text file of key=value lines and back. Base64 contains
 * no newline, which lets the reader split the file at line ends. One badly encoded value rejects
 * the whole file, while unknown lines are skipped and missing keys stay empty.
 */
#include "gui/window_state.h"

#include <string_view>

#include "util/atomic_file.h"

namespace varbo {
namespace {

constexpr std::string_view GEOMETRY_KEY = "geometry=";
constexpr std::string_view SPLIT_KEY = "split=";
constexpr std::string_view COLUMNS_KEY = "columns=";

std::optional<QByteArray> fromBase64(std::string_view text) {
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

std::string windowStateFile(const Settings& settings) { return folderOf(settings.stateFile()) + "/window"; }

std::optional<WindowState> readWindowState(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text || text->size() > WINDOW_STATE_MAX_BYTES) return std::nullopt;
  WindowState state;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack its newline: find() then gives npos, `line` takes all that remains
    // and `rest` becomes empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (auto [key, out] : {std::pair{GEOMETRY_KEY, &state.geometry}, std::pair{SPLIT_KEY, &state.split},
                            std::pair{COLUMNS_KEY, &state.columns}}) {
      if (!line.starts_with(key)) continue;
      auto bytes = fromBase64(line.substr(key.size()));
      if (!bytes) return std::nullopt;
      *out = *bytes;
    }
  }
  // A file that yields no value, such as an empty one or one with bare keys, counts as no state.
  if (state.geometry.isEmpty() && state.split.isEmpty() && state.columns.isEmpty()) return std::nullopt;
  return state;
}

Status writeWindowState(const std::string& path, const WindowState& state) {
  std::string text;
  text += GEOMETRY_KEY;
  text += state.geometry.toBase64().toStdString();
  text += '\n';
  text += SPLIT_KEY;
  text += state.split.toBase64().toStdString();
  text += '\n';
  text += COLUMNS_KEY;
  text += state.columns.toBase64().toStdString();
  text += '\n';
  return writeFileAtomically(path, text);
}

}  // namespace varbo
