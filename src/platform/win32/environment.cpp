// Environment variables on Windows.
#include "platform/environment.h"

#include "platform/win32/wide.h"

namespace launcher::platform {

std::optional<std::u16string> EnvironmentVariable(std::u16string_view name) {
  const std::wstring wideName = win32::WidePath(name);
  if (wideName.empty()) {
    return std::nullopt;
  }
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty value is a value; a missing variable is not.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::u16string();
    }
    if (length < value.size()) {
      value.resize(length);
      return win32::FromWide(value);
    }
    value.resize(length);  // the size it needs, its NUL included
  }
}

}  // namespace launcher::platform
