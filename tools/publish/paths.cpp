// Paths as UTF-8 text, alike on every system.
#include "publish/paths.h"

#include "text/text.h"

namespace launcher::publish {

#ifdef _WIN32
namespace {

std::string FromU8(const std::u8string& text) {
  return std::string(text.begin(), text.end());
}

}  // namespace
#endif

std::string Utf8Of(const std::filesystem::path& path) {
#ifdef _WIN32
  return FromU8(path.u8string());
#else
  return path.string();  // the bytes the file system holds, whatever they are
#endif
}

std::string GenericUtf8Of(const std::filesystem::path& path) {
#ifdef _WIN32
  return FromU8(path.generic_u8string());
#else
  return path.generic_string();
#endif
}

std::filesystem::path PathOfUtf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}

std::u16string Wide(const std::filesystem::path& path) {
  return Utf8ToUtf16(Utf8Of(path));
}

}  // namespace launcher::publish
