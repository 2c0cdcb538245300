#pragma once

#include <optional>
#include <string>

namespace launcher::platform {

// The process's command line as one UTF-16 string, where the system keeps it
// so (Windows: GetCommandLineW, split by the launcher's own rules); nothing
// where the program's words are its argv (POSIX systems).
std::optional<std::u16string> ProcessCommandLine();

}  // namespace launcher::platform
