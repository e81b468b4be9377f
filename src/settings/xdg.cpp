/*
 * Chooses a folder for each kind of file from the XDG variables, the home folder and fixed
 * defaults. xdgFilePath walks the ordered list built by candidates and takes the first base under
 * which the file's parent folder exists or can be made. Values from the XDG variables pass through
 * absoluteOrEmpty, and usableXdgValue applies the same filter, so the two agree on what is
 * ignored.
 */
#include "settings/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/atomic_file.h"

namespace varbo {
namespace {

// An empty HOME counts as unset; the password entry of the real user id is then asked.
std::string homeFolder(const EnvLookup& env) {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// "~" and "$HOME" at the start expand to the home folder; anything not absolute is dropped.
std::string absoluteOrEmpty(std::string value, const std::string& home) {
  if (value == "~" || value.starts_with("~/")) {
    value = home + value.substr(1);
  } else if (value == "$HOME" || value.starts_with("$HOME/")) {
    // Cutting the five characters of "$HOME" keeps the slash: "$HOME/x" with home /home/u gives
    // /home/u/x.
    value = home + value.substr(5);
  }
  // Forms such as "~other/x" match neither prefix above, so they are dropped here as relative.
  if (value.empty() || value[0] != '/') return {};
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

std::vector<std::string> candidates(XdgKind kind, const EnvLookup& env) {
  std::string home = homeFolder(env);
  const char* homeVar = nullptr;
  std::string homeDefault;
  const char* dirsVar = nullptr;
  std::vector<std::string> dirsDefault;
  switch (kind) {
    case XdgKind::Config:
      homeVar = "XDG_CONFIG_HOME";
      homeDefault = home + "/.config";
      dirsVar = "XDG_CONFIG_DIRS";
      dirsDefault = {"/etc/xdg"};
      break;
    case XdgKind::Data:
      homeVar = "XDG_DATA_HOME";
      homeDefault = home + "/.local/share";
      dirsVar = "XDG_DATA_DIRS";
      dirsDefault = {"/usr/local/share", "/usr/share"};
      break;
    case XdgKind::Cache:
      homeVar = "XDG_CACHE_HOME";
      homeDefault = home + "/.cache";
      break;
  }
  std::vector<std::string> out;
  std::string first = absoluteOrEmpty(env(homeVar), home);
  // A variable with an unusable value is treated like an unset one.
  if (first.empty()) first = absoluteOrEmpty(homeDefault, home);
  if (!first.empty()) out.push_back(first);
  if (dirsVar) {
    std::vector<std::string> dirs;
    std::string list = env(dirsVar);
    size_t start = 0;
    // Empty and relative pieces vanish: "/a::b:/c/" yields /a and /c.
    while (!list.empty() && start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (std::string dir = absoluteOrEmpty(list.substr(start, end - start), home); !dir.empty()) {
        dirs.push_back(dir);
      }
      start = end + 1;
    }
    // The defaults step in only when no listed folder survives; they are never added to a partial
    // list.
    if (dirs.empty()) dirs = dirsDefault;
    out.insert(out.end(), dirs.begin(), dirs.end());
  }
  return out;
}

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  };
}

bool usableXdgValue(const std::string& value, const EnvLookup& env) {
  return !absoluteOrEmpty(value, homeFolder(env)).empty();
}

Result<std::string> xdgFilePath(XdgKind kind, std::string_view relative, const EnvLookup& env) {
  std::string rel(relative);
  // "varbo/settings" gives "varbo"; a name without a slash gives an empty parent, and the base
  // itself is then the folder.
  std::string parent = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
  std::string tried;
  for (const std::string& base : candidates(kind, env)) {
    std::string folder = parent.empty() ? base : base + "/" + parent;
    // The first folder that works wins, even if the file already exists under a later candidate.
    if (makeFolders(folder)) return base + "/" + rel;
    tried += tried.empty() ? folder : ", " + folder;
  }
  return fail("Could not create any of the folders " + tried + ".");
}

}  // namespace varbo
