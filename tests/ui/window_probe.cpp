// Looks for the launcher window the way a second launcher does (FindWindowW by
// class and title) and prints what the window system knows of it, one line:
//
//   found class=NAME title=TITLE rect=L,T,R,B visible=0|1 foreground=0|1
//         region=L,T,R,B|none
//
// or "none" (exit code 1). Run under Wine by the tests of the Windows window.
#include <windows.h>

#include <cstdio>
#include <string>

#include "protocol/program_names.h"
#include "text/text.h"

namespace {

std::string Utf8(const wchar_t* text, int length) {
  return launcher::Utf16ToUtf8(
      std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length)));
}

std::wstring Wide(const char* text) {
  const std::u16string wide = launcher::Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

int main() {
  const HWND window = ::FindWindowW(Wide(launcher::names::kLauncherWindowClass).c_str(),
                                    Wide(launcher::names::kLauncherWindowTitle).c_str());
  if (window == nullptr) {
    std::printf("none\n");
    return 1;
  }
  wchar_t className[256] = {};
  wchar_t title[256] = {};
  const int classLength = ::GetClassNameW(window, className, 256);
  const int titleLength = ::GetWindowTextW(window, title, 256);
  RECT rect{};
  ::GetWindowRect(window, &rect);
  std::string region = "none";
  if (const HRGN shape = ::CreateRectRgn(0, 0, 0, 0); shape != nullptr) {
    RECT box{};
    if (::GetWindowRgn(window, shape) != ERROR && ::GetRgnBox(shape, &box) != ERROR) {
      region = std::to_string(box.left) + "," + std::to_string(box.top) + "," +
               std::to_string(box.right) + "," + std::to_string(box.bottom);
    }
    ::DeleteObject(shape);
  }
  std::printf("found class=%s title=%s rect=%ld,%ld,%ld,%ld visible=%d foreground=%d region=%s\n",
              Utf8(className, classLength).c_str(), Utf8(title, titleLength).c_str(), rect.left,
              rect.top, rect.right, rect.bottom, ::IsWindowVisible(window) != 0 ? 1 : 0,
              ::GetForegroundWindow() == window ? 1 : 0, region.c_str());
  return 0;
}
