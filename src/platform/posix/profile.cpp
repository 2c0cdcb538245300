// The integer of an INI file's key on POSIX systems, read from the file by the
// shared reader.
#include "platform/profile.h"

#include <cstdio>
#include <string>

#include "platform/file_ops.h"

namespace launcher::platform {

namespace {

// Profile files are small; anything past this is not read.
constexpr std::size_t kMaxProfileBytes = 1 << 20;

}  // namespace

std::int32_t ReadProfileInt(std::string_view section, std::string_view key,
                            std::int32_t defaultValue, std::u16string_view path) {
  const UniqueFile file = OpenFile(path, "rb");
  if (!file) {
    return defaultValue;
  }
  std::string text(kMaxProfileBytes, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
  text.resize(got);
  return ProfileIntFromText(text, section, key, defaultValue);
}

}  // namespace launcher::platform
