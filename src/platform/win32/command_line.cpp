#include "platform/command_line.h"

#include "platform/win32/wide.h"

namespace launcher::platform {

std::optional<std::u16string> ProcessCommandLine() {
  const wchar_t* line = ::GetCommandLineW();
  return line != nullptr ? win32::FromWide(line) : std::u16string();
}

}  // namespace launcher::platform
