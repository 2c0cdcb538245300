/*
 * Reads one environment variable through std::getenv, giving its bytes as a string, or nothing
 * when unset.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace launcher::platform {

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace launcher::platform
