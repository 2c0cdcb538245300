// The command line on Windows, as GetCommandLineW keeps it.
#include "platform/command_line.h"

// <windows.h> (through wide.h) comes first: the header below needs it.
#include "platform/win32/wide.h"

#include <shellapi.h>

#include <memory>

namespace launcher::platform {

std::optional<std::u16string> ProcessCommandLine() {
  const wchar_t* line = ::GetCommandLineW();
  return line != nullptr ? win32::FromWide(line) : std::u16string();
}

std::optional<std::vector<std::u16string>> ProcessArguments() {
  struct LocalFreer {
    void operator()(wchar_t** words) const { ::LocalFree(words); }
  };
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> words(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::u16string> arguments;
  for (int i = 0; words && i < count; ++i) {
    arguments.push_back(win32::FromWide(words.get()[i]));
  }
  return arguments;
}

}  // namespace launcher::platform
