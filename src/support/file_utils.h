#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The engine's file helpers: a file's size, forced deletion, and directory
// levels made and removed.
namespace launcher {

// Size in bytes of an existing regular file (the low 32 bits), or -1 when it
// cannot be opened for reading.
std::int32_t FileSizeOf(std::u16string_view path);

// Deletes a file even when it is read-only.
bool DeleteFileForced(std::u16string_view path);

// Creates every directory level of the first `length` units of `path`,
// outermost first; the last component (a file name) is not created, and a
// leading separator does not count. Failures are ignored.
void MakeDirectories(std::u16string_view path, std::size_t length);

// Removes every directory level of the first `length` units of `path`,
// innermost first; levels that still hold files stay.
void RemoveDirectories(std::u16string_view path, std::size_t length);

}  // namespace launcher
