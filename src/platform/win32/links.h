#pragma once

// Private to the Win32 layer: links in the places the launcher writes.
#include <string>

namespace launcher::platform::win32 {

// `path` without the separators at its end: with them, the system would take
// a link to a directory for the directory it points to.
std::wstring WithoutTrailingSeparators(std::wstring path);

// Whether `path` (a path for the W functions) is a link: a symbolic link or a
// junction (a mount point), to a file or to a directory, wherever it points.
// Other reparse points (a file kept in the cloud, say) are files of their own.
bool IsLinkPath(const std::wstring& path);

// Removes a link at `path` itself, never what it points to (RemoveDirectoryW
// for a link to a directory, DeleteFileW for one to a file). True when no
// link is left there (none was, or it went).
bool RemoveLinkInPlace(const std::wstring& path);

}  // namespace launcher::platform::win32
