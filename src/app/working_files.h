#pragma once

#include <string>
#include <string_view>

#include "protocol/server_layout.h"

// The launcher's working files, relative to its own directory (the working
// directory), and the URLs of the update server.
namespace launcher::files {

inline constexpr std::u16string_view kUpdateConfig = u"../config/patcher/update.cfg";
inline constexpr std::u16string_view kLocalPidCopy = u"../config/pid.sw";
inline constexpr std::u16string_view kErrorLog = u"../config/patcher/fileerr.log";
inline constexpr std::u16string_view kPreviousErrorLog = u"../config/patcher/fileerr.001";
inline constexpr std::u16string_view kDownloadScratch = u"../config/patcher/tempfile.dat";
inline constexpr std::u16string_view kInstalledVersion = u"../config/patcher/version.sw";
inline constexpr std::u16string_view kServerVersionCopy = u"../config/patcher/newver.sw";
inline constexpr std::u16string_view kIncrementListCopy = u"../config/patcher/inc.sw";
inline constexpr std::u16string_view kUpdateState = u"../config/patcher/ustate.sw";
inline constexpr std::u16string_view kFullListCopy = u"../config/patcher/FullList.sw";
inline constexpr std::u16string_view kFullListVersion = u"../config/patcher/Listver.sw";
inline constexpr std::u16string_view kTemporaryDirectory = u"../config/patcher/temp/";
inline constexpr std::u16string_view kCheckDirectory = u"../config/patcher/Check/";
inline constexpr std::u16string_view kPatcherDirectory = u"../patcher/";
inline constexpr std::u16string_view kUpdateLogStem = u"../config/patcher/update.";
inline constexpr std::u16string_view kPatcherProgram = u"patcher.exe";
inline constexpr std::u16string_view kSkin = u"launcher.bmp";
inline constexpr std::u16string_view kStringTable = u"stringtab.txt";
inline constexpr std::u16string_view kServerTable = u"../patcher/server/updateserver.txt";
inline constexpr std::u16string_view kPidIni = u"../patcher/server/pid.ini";


inline std::u16string UpdateLog() { return std::u16string(kUpdateLogStem) + u"log"; }

}  // namespace launcher::files

namespace launcher {

// The default patch server base URL, fixed when the launcher is built.
std::u16string DefaultServerBaseUrl();

}  // namespace launcher
