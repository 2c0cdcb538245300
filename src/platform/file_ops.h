#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_file.h"

// File-system operations with the meanings the engine relies on from the
// Windows calls they are (on Windows) or stand in for (on POSIX systems).
//
// Paths are UTF-16, relative to the working directory or absolute, with "/"
// separators ("\" works too on Windows). A path holding a NUL names no file
// anywhere, so that no operation acts on the part before the NUL instead. The
// names keep clear of the macros of <windows.h> (MoveFile, CopyFile,
// DeleteFile, CreateDirectory, ...), which would rename them wherever that
// header is included.
namespace launcher::platform {

// Every operation below that changes the file system acts on a link itself
// (a symbolic link; on Windows any reparse point, junctions included), never
// on what it points to: the launcher never changes anything outside its
// installation through a link that someone put in it. (Links in the folders
// above the final name are followed, as the system does.)

// "Attributes to normal": a read-only file becomes writable so that it can be
// replaced, copied over or deleted. On a link it acts on the link itself
// (whose flags on Windows are its own; a POSIX symbolic link has none), never
// on what it points to. False when nothing is there.
bool SetFileAttributesNormal(std::u16string_view path);

// Whether `path` is a symbolic link, wherever it points (nowhere included).
bool IsLink(std::u16string_view path);

// Moves a file; an existing destination is never replaced. Falls back to a
// copy and delete when source and destination are on different file systems.
[[nodiscard]] bool MoveFileNoReplace(std::u16string_view source, std::u16string_view destination);

// Replaces `destination` by `source` in one rename, so the destination is never
// missing, whatever happens in between.
[[nodiscard]] bool MoveFileReplacing(std::u16string_view source, std::u16string_view destination);

// Copies a file. With failIfExists an existing destination makes the copy fail;
// without it the destination is overwritten (a read-only one is not).
[[nodiscard]] bool CopyFileTo(std::u16string_view source, std::u16string_view destination,
                              bool failIfExists);

// Deletes a file (not a directory).
[[nodiscard]] bool RemoveFile(std::u16string_view path);

// Creates one directory level; fails when it exists or its parent is missing.
[[nodiscard]] bool MakeDirectory(std::u16string_view path);

// Removes one empty directory.
[[nodiscard]] bool RemoveEmptyDirectory(std::u16string_view path);

// Clears the way for a directory of the launcher's own at `path`: a symbolic
// link there (to a directory or not) is removed, the link and never what it
// points to, and so is anything else that is not a directory. True when a
// directory, or nothing, is left there.
[[nodiscard]] bool RemoveUnlessDirectory(std::u16string_view path);

// A directory of the launcher's own at `path`, whose parent exists: one
// that is there stays; a link or a file in its place is removed first (as
// RemoveUnlessDirectory does) and the directory made anew.
[[nodiscard]] bool MakeOwnDirectory(std::u16string_view path);

bool FileExists(std::u16string_view path);

// Whether `path` names a directory (a link to one does not count).
bool IsDirectory(std::u16string_view path);

// Removes `path` and everything below it, never following a symbolic link
// out of it (a link at `path` itself goes alone); true when nothing of it is
// left.
bool RemoveTree(std::u16string_view path);

// The names in a directory ("." and ".." left out); empty when it cannot be
// read.
std::vector<std::u16string> ListDirectory(std::u16string_view path);

// True when `path` names a regular file (a symbolic link is followed).
bool IsRegularFile(std::u16string_view path);

// Opens a stdio stream; mode as for fopen ("rb", "wb", "ab", "wbx"). A mode
// that writes never writes through a symbolic link: the link is replaced by a
// new file.
UniqueFile OpenFile(std::u16string_view path, const char* mode);

// Writes `bytes` to a temporary file beside `path` with the permissions
// `mode`, flushes it to disk and renames it over `path`, so readers see the old
// or the new content, never a part. Returns false (and leaves `path`
// unchanged) on any failure.
[[nodiscard]] bool WriteFileAtomically(std::u16string_view path, std::string_view bytes,
                                       unsigned mode = 0644);

// Flushes a written file's data to disk.
[[nodiscard]] bool SyncFile(std::u16string_view path);

}  // namespace launcher::platform
