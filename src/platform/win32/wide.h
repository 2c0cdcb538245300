#pragma once

// Private to the Win32 layer: the only place <windows.h> is included from.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16 text");

// The program's UTF-16 text as the W functions take it: the same code units.
std::wstring Wide(std::u16string_view text);
std::u16string FromWide(std::wstring_view text);

// A path for the W functions; empty (which names no file) when it holds a NUL,
// so that no call acts on the part before the NUL instead.
std::wstring WidePath(std::u16string_view path);

// The same path with every "/" turned into "\\", for the calls that want
// Windows separators (the shell, the profile reader).
std::wstring BackslashPath(std::u16string_view path);

inline HANDLE ToHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}
// INVALID_HANDLE_VALUE is -1 already; a null handle (the failure of
// CreateMutexW and CreateFileMappingW) becomes -1 too.
inline std::intptr_t FromHandle(HANDLE handle) {
  return handle == nullptr ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace launcher::platform::win32
