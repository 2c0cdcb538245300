// The directory part of a path, the same on every system.
#include "platform/executable_dir.h"

namespace launcher::platform {

std::u16string DirectoryOfPath(std::u16string_view path) {
  const auto separator = path.find_last_of(u"\\/");
  if (separator == std::u16string_view::npos) {
    return std::u16string(path);
  }
  return std::u16string(path.substr(0, separator));
}

}  // namespace launcher::platform
