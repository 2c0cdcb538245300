#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths as UTF-8 text, alike on every system: the tree's names go into the
// lists as UTF-8. (std::filesystem's narrow strings are the ANSI code page
// on Windows, UTF-8 bytes as they stand on Linux.)
namespace launcher::publish {

std::string Utf8Of(const std::filesystem::path& path);
// With "/" separators.
std::string GenericUtf8Of(const std::filesystem::path& path);
std::filesystem::path PathOfUtf8(std::string_view text);
// The UTF-16 path the platform layer takes.
std::u16string Wide(const std::filesystem::path& path);

}  // namespace launcher::publish
