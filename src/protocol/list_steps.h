#pragma once

#include <cstdint>
#include <vector>

// Which increment lists exist: the list step a version distance asks for.
namespace launcher {

// The increment list a launcher fetches when the server is `distance` (at
// least 1) versions ahead of it: the distance itself up to 10, then the
// smallest of 12, 15, 19, 24, 30, 37, ... (growing by 2, 3, 4, ...) that is
// not below it. Held in the 32-bit range.
std::int32_t ListStepCount(std::int32_t distance);

// Every list step a server at `version` must offer: the step counts of all
// distances from 1 to version - 1, in increasing order (none for version 1).
std::vector<std::int32_t> PublishedListSteps(std::int32_t version);

}  // namespace launcher
