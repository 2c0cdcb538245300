#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher::platform {

// The value of an environment variable of the process; nothing when it is
// not set.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace launcher::platform
