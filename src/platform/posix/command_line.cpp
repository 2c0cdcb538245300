// The command line on POSIX systems, where the program's words are its argv.
#include "platform/command_line.h"

namespace launcher::platform {

std::optional<std::u16string> ProcessCommandLine() {
  return std::nullopt;
}

std::optional<std::vector<std::u16string>> ProcessArguments() {
  return std::nullopt;
}

}  // namespace launcher::platform
