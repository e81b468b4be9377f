#pragma once
// The command line: bootstrap without a window, information, users, books, export and import, and
// the ISBN lookup (the only command that uses the network).
// Each command runs start-up as far as it needs, then ends the process with its exit status:
// 0 success, 1 an operation refused (its error on standard error), 2 a fatal start-up error.

#include <string>
#include <vector>

namespace varbo {

// True when `word` names a command of runCommand.
bool isCommand(const std::string& word);

// Runs the command args[0] with its arguments; returns the exit status.
int runCommand(const std::vector<std::string>& args);

// The help text of every command, for `varbo --help`.
extern const char* const COMMANDS_HELP_TEXT;

}  // namespace varbo
