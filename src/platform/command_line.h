#pragma once

#include <optional>
#include <string>
#include <vector>

// The process's command line and words as the system keeps them.
namespace launcher::platform {

// The process's command line as one UTF-16 string, where the system keeps it
// so (Windows: GetCommandLineW, split by the launcher's own rules); nothing
// where the program's words are its argv (POSIX systems).
std::optional<std::u16string> ProcessCommandLine();

// The program's words split by the system's usual rules (Windows:
// CommandLineToArgvW over GetCommandLineW, so that names outside the ANSI
// code page arrive whole), word 0 the program; nothing where argv is them
// already (POSIX systems).
std::optional<std::vector<std::u16string>> ProcessArguments();

}  // namespace launcher::platform
