// The run mode decided at start-up.
#pragma once

#include <cstdint>

namespace launcher {

// The run mode, decided once at start-up from the command line's words.
struct RunMode {
  std::int32_t fullCheck = 0;  // "FullCheck": verify and repair every patcher file
  std::int32_t handOff = 0;    // "/update": the patcher started us and is ending
};

}  // namespace launcher
