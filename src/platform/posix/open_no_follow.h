#pragma once

#include <string>

#include "platform/unique_fd.h"

// Opening a file on a POSIX system never through a symbolic link in its place.
namespace launcher::platform {

// Opens the file `native` (a path as the system takes it) with open(2)'s
// `flags` (close-on-exec is added), never through a symbolic link in its
// place: with O_CREAT such a link is removed, the link and not what it points
// to, and the file made anew in its place; without O_CREAT the open fails
// (ELOOP). Links in the folders above the final name are followed.
UniqueFd OpenWithoutFollowing(const std::string& native, int flags, unsigned mode = 0644);

// `native` without the separators at its end (but "/" stays "/"): with them,
// the system would follow a symbolic link at the final name.
std::string WithoutTrailingSeparators(std::string native);

}  // namespace launcher::platform
