// Process markers on Windows: named mutexes.
#include "platform/process_marker.h"

#include "platform/win32/wide.h"
#include "text/text.h"

namespace launcher::platform {

ProcessMarker ProcessMarker::Create(std::string_view name) {
  const std::wstring wide = win32::Wide(Utf8ToUtf16(name));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide.c_str());
  const DWORD error = ::GetLastError();
  UniqueHandle held(win32::FromHandle(mutex));
  if (error == ERROR_ALREADY_EXISTS) {
    // Another holder has it: this object drops the handle it was given.
    return ProcessMarker(UniqueHandle(), true);
  }
  // A name held by an object of another kind gives no handle and
  // ERROR_INVALID_HANDLE: nobody holds our marker then either.
  return ProcessMarker(std::move(held), false);
}

bool ProcessMarker::IsHeld(std::string_view name) {
  const std::wstring wide = win32::Wide(Utf8ToUtf16(name));
  const UniqueHandle probe(win32::FromHandle(::OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str())));
  return probe.Valid();
}

std::string ProcessMarker::PathFor(std::string_view name) {
  return "Local\\" + std::string(name);  // not a file: where the kernel keeps the name
}

}  // namespace launcher::platform
