#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/run_mode.h"

// The command line's words and the run mode they decide.
namespace launcher {

// The process's command line as one UTF-16 string, built from argv: word 0 is
// argv[0]; the other words follow, joined by one space. A word that holds a
// space, and an empty word after the program, is written in double quotes.
// Kept for what needs the command line as one string; the run mode comes
// from argv itself (RunModeFromArgv).
std::u16string CommandLineFromArgv(int argc, const char* const* argv);

// Splits a command line into words. Only U+0020 separates words; a word that
// starts with a double quote runs to the next double quote (or the end) and is
// stored even when empty; there are no escapes. Every word is stored.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// Words 1.. decide the mode, compared exactly; word 0 (the program) never does.
RunMode DecideRunMode(const std::vector<std::u16string>& words);

// The run mode from the program's own arguments: argv[1..] are the mode words
// exactly as received, whatever argv[0] holds.
RunMode RunModeFromArgv(int argc, const char* const* argv);

}  // namespace launcher
