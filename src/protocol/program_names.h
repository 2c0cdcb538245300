#pragma once

#include <string_view>

// The names by which the launcher and the patcher find each other: the
// process markers (named mutexes on the reference platform), the window
// classes and titles, and the patcher's program and hand-off word.
namespace launcher::names {

inline constexpr char kLauncherMarker[] = "TarnholtLauncherExist";
inline constexpr char kPatcherMarker[] = "TarnholtPatcherExist";
inline constexpr char kLauncherWindowClass[] = "TarnholtLauncherClass";
inline constexpr char kLauncherWindowTitle[] = "Launcher";
inline constexpr char kPatcherWindowClass[] = "TarnholtPatcherClass";

inline constexpr std::u16string_view kPatcherProgram = u"patcher.exe";
// The word the patcher is started with, and starts the launcher with.
inline constexpr std::u16string_view kHandOffWord = u"/update";
inline constexpr std::u16string_view kFullCheckWord = u"FullCheck";

}  // namespace launcher::names
