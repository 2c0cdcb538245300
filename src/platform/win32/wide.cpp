// The program's UTF-16 text and paths as the W functions take them.
#include "platform/win32/wide.h"

#include <algorithm>

namespace launcher::platform::win32 {

std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

std::u16string FromWide(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

std::wstring WidePath(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return {};
  }
  return Wide(path);
}

std::wstring BackslashPath(std::u16string_view path) {
  std::wstring wide = WidePath(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

}  // namespace launcher::platform::win32
