#pragma once

#include <optional>
#include <string>
#include <string_view>

// The program's environment variables.
namespace launcher::platform {

// The value of the environment variable `name`, as UTF-16; nothing when it is
// not set.
std::optional<std::u16string> EnvironmentVariable(std::u16string_view name);

}  // namespace launcher::platform
