#pragma once

#include <string>
#include <string_view>

// The running executable's path, and the working directory set to its
// directory.
namespace launcher::platform {

// Full path of the running executable (/proc/self/exe on Linux,
// GetModuleFileNameW on Windows); empty on failure.
std::u16string ExecutablePath();

// The path cut at its last "\" or "/" (the separator removed); the whole path
// when it has none.
std::u16string DirectoryOfPath(std::u16string_view path);

// Makes the executable's directory the working directory, so every relative
// path of the launcher resolves beside it. The result is not needed by start-up.
bool SetWorkingDirectoryToExecutable();

bool ChangeWorkingDirectory(std::u16string_view path);
std::u16string WorkingDirectory();

// `path` as it stands when it is absolute; otherwise the working directory,
// a separator ("/", or "\" on Windows) and `path` (nothing is resolved:
// "../" stays).
std::u16string AbsolutePath(std::u16string_view path);

}  // namespace launcher::platform
