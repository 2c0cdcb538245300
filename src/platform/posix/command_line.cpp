#include "platform/command_line.h"

namespace launcher::platform {

std::optional<std::u16string> ProcessCommandLine() {
  return std::nullopt;
}

std::optional<std::vector<std::u16string>> ProcessArguments() {
  return std::nullopt;
}

}  // namespace launcher::platform
