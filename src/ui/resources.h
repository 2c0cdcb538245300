#pragma once

#include <cstddef>

// Pictures compiled into the program from resources/.
namespace launcher::embedded {
extern const unsigned char kBarTrackBmp[];  // bar track image
extern const std::size_t kBarTrackBmpSize;
extern const unsigned char kBarUpperBmp[];  // upper bar fill image
extern const std::size_t kBarUpperBmpSize;
extern const unsigned char kBarLowerBmp[];  // lower bar fill image
extern const std::size_t kBarLowerBmpSize;
extern const unsigned char kIcon16Bmp[];
extern const std::size_t kIcon16BmpSize;
extern const unsigned char kIcon32Bmp[];
extern const std::size_t kIcon32BmpSize;
}  // namespace launcher::embedded
