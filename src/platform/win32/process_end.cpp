// Ending the process at once on Windows.
#include "platform/process_end.h"

#include "platform/win32/wide.h"

namespace launcher::platform {

void EndProcessNow(int code) {
  // Not ExitProcess: that would run the libraries' detach routines while other
  // threads may hold their locks.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) {
    ::Sleep(INFINITE);  // the termination above does not return
  }
}

}  // namespace launcher::platform
