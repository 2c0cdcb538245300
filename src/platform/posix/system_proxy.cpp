// The system's proxy settings on POSIX systems: none of their own.
#include "platform/system_proxy.h"

namespace launcher::platform {

std::optional<std::string> SystemProxyFor(std::string_view) {
  return std::nullopt;
}

}  // namespace launcher::platform
