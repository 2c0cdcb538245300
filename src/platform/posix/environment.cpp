// Environment variables on POSIX systems.
#include "platform/environment.h"

#include <cstdlib>

#include "text/text.h"

namespace launcher::platform {

std::optional<std::u16string> EnvironmentVariable(std::u16string_view name) {
  const std::string nativeName = Utf16ToUtf8(name);
  // getenv would stop reading a name at its first NUL and so find another variable, so a name
  // holding one finds nothing.
  if (nativeName.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(nativeName.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return Utf8ToUtf16(value);
}

}  // namespace launcher::platform
