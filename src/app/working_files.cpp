// The default patch server base URL, fixed when the launcher is built.
#include "app/working_files.h"

#include "text/text.h"

#ifndef LAUNCHER_DEFAULT_SERVER_URL
#error "LAUNCHER_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace launcher {

std::u16string DefaultServerBaseUrl() {
  return Utf8ToUtf16(LAUNCHER_DEFAULT_SERVER_URL);
}

}  // namespace launcher
