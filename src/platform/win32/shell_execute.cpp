// Starting another program on Windows with the shell's "open" verb.
#include "platform/shell_execute.h"

// <windows.h> (through wide.h) comes first: the headers below need it.
#include "platform/win32/wide.h"

#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace launcher::platform {

namespace {

// The shell wants COM on the calling thread for some of its verbs.
class ComForThisThread {
 public:
  ComForThisThread()
      : initialised_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComForThisThread() {
    if (initialised_) {
      ::CoUninitialize();
    }
  }
  ComForThisThread(const ComForThisThread&) = delete;
  ComForThisThread& operator=(const ComForThisThread&) = delete;

 private:
  bool initialised_;
};

// One word of the program's parameters, in double quotes when it holds a
// blank or is empty.
std::wstring Parameter(std::u16string_view word) {
  const std::wstring wide = win32::WidePath(word);
  if (!wide.empty() && wide.find_first_of(L" \t") == std::wstring::npos) {
    return wide;
  }
  return L"\"" + wide + L"\"";
}

}  // namespace

bool StartProgram(std::u16string_view program, const std::vector<std::u16string_view>& arguments,
                  std::u16string_view directory) {
  const std::wstring file = win32::BackslashPath(program);
  if (file.empty()) {
    return false;
  }
  std::wstring parameters;
  for (const auto argument : arguments) {
    parameters += (parameters.empty() ? L"" : L" ") + Parameter(argument);
  }
  const std::wstring folder = win32::BackslashPath(directory);
  const ComForThisThread com;
  // The shell's "open", as a player's double click starts the program. It
  // reports success with a value above 32.
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(),
                      folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(result) > 32;
}

}  // namespace launcher::platform
