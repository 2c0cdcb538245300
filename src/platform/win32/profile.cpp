// The integer of an INI file's key on Windows, read by GetPrivateProfileIntW.
#include "platform/profile.h"

#include "platform/executable_dir.h"
#include "platform/win32/wide.h"
#include "text/text.h"

namespace launcher::platform {

std::int32_t ReadProfileInt(std::string_view section, std::string_view key,
                            std::int32_t defaultValue, std::u16string_view path) {
  // A bare file name would be looked for in the Windows directory: the path
  // goes in full.
  const std::wstring file = win32::BackslashPath(AbsolutePath(path));
  if (file.empty()) {
    return defaultValue;
  }
  const std::wstring wideSection = win32::Wide(Utf8ToUtf16(section));
  const std::wstring wideKey = win32::Wide(Utf8ToUtf16(key));
  return static_cast<std::int32_t>(
      ::GetPrivateProfileIntW(wideSection.c_str(), wideKey.c_str(), defaultValue, file.c_str()));
}

}  // namespace launcher::platform
