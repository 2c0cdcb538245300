// The executable's path and the working directory on Windows.
#include "platform/executable_dir.h"

#include "platform/win32/wide.h"

namespace launcher::platform {

namespace {

bool IsSeparator(char16_t c) {
  return c == u'\\' || c == u'/';
}

}  // namespace

std::u16string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return {};
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return win32::FromWide(buffer);
    }
    buffer.resize(buffer.size() * 2);  // cut short: a longer path
  }
}

bool ChangeWorkingDirectory(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  return !wide.empty() && ::SetCurrentDirectoryW(wide.c_str()) != 0;
}

std::u16string WorkingDirectory() {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) {
    return {};
  }
  std::wstring buffer(needed, L'\0');
  const DWORD length = ::GetCurrentDirectoryW(needed, buffer.data());
  if (length == 0 || length >= needed) {
    return {};
  }
  buffer.resize(length);
  return win32::FromWide(buffer);
}

std::u16string AbsolutePath(std::u16string_view path) {
  // "C:\...", "C:/...", "\\server\..." and "\..." stand as they are.
  const bool drive = path.size() >= 3 && path[1] == u':' && IsSeparator(path[2]);
  if (drive || (!path.empty() && IsSeparator(path.front()))) {
    return std::u16string(path);
  }
  return WorkingDirectory() + u"\\" + std::u16string(path);
}

bool SetWorkingDirectoryToExecutable() {
  const std::u16string executable = ExecutablePath();
  if (executable.empty()) {
    return false;
  }
  std::u16string directory = DirectoryOfPath(executable);
  if (directory.size() == 2 && directory[1] == u':') {
    directory += u'\\';  // "C:" alone would be the drive's last directory, not its root
  }
  return ChangeWorkingDirectory(directory);
}

}  // namespace launcher::platform
