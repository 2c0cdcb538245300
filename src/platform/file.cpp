// What a file does the same on every system, built on each system's reads.
#include "platform/file.h"

namespace launcher::platform {

std::optional<std::size_t> File::ReadFull(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const auto got = Read(bytes + done, size - done);
    if (!got) {
      return std::nullopt;
    }
    if (*got == 0) {
      break;
    }
    done += *got;
  }
  return done;
}

}  // namespace launcher::platform
