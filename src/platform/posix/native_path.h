#pragma once

#include <string>
#include <string_view>

// Paths as a POSIX system takes them.
namespace launcher::platform {

// The path handed to a POSIX system (UTF-8). A path holding a NUL gives the
// empty path, which names no file, so that no operation acts on the part
// before the NUL instead.
std::string NativePath(std::u16string_view path);

}  // namespace launcher::platform
