#pragma once

#include <string>
#include <string_view>

// What the launcher program finds beside itself (the working directory), and
// where it finds the installation it keeps up to date.
namespace launcher::files {

// The installation's root as the working directory sees it: the launcher's
// own directory sits inside it, beside config/ and patcher/.
inline constexpr std::u16string_view kInstallationRoot = u"..";
inline constexpr std::u16string_view kSkin = u"launcher.bmp";
inline constexpr std::u16string_view kStringTable = u"stringtab.txt";

}  // namespace launcher::files

namespace launcher {

// The default patch server base URL, fixed when the launcher is built.
std::u16string DefaultServerBaseUrl();

}  // namespace launcher
