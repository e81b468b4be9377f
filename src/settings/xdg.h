#pragma once
// The XDG base-directory lookup for the program's three files.

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace varbo {

enum class XdgKind { Config, Data, Cache };

// Reads an environment variable; empty when unset. Injected so tests need not touch the process.
using EnvLookup = std::function<std::string(std::string_view)>;
EnvLookup processEnvironment();

// The path of `relative` (such as "varbo/settings") under the first candidate folder of `kind`
// whose parent of the file exists or can be made (0700). Values that are not absolute after "~" or
// "$HOME" expansion are ignored. The file itself need not exist.
// Whether the lookup would use `value` as a folder: absolute after "~" or "$HOME" expansion.
bool usableXdgValue(const std::string& value, const EnvLookup& env);

[[nodiscard]] Result<std::string> xdgFilePath(XdgKind kind, std::string_view relative, const EnvLookup& env);

}  // namespace varbo
