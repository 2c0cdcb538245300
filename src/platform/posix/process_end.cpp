// Ending the process at once on POSIX systems.
#include "platform/process_end.h"

#include <cstdlib>

namespace launcher::platform {

void EndProcessNow(int code) {
  std::_Exit(code);
}

}  // namespace launcher::platform
