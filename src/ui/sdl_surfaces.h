#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/sdl_handles.h"

// The window's pictures as SDL surfaces: decoded from memory and converted
// for exact copies.
namespace launcher::ui {

// Loads a BMP from memory (every form SDL reads); null when it does not decode.
UniqueSurface LoadBmpFromMemory(const unsigned char* bytes, std::size_t size);

// `source` converted to `format` with blending off, so blits copy pixels exactly.
UniqueSurface ConvertForCopy(SDL_Surface* source, std::uint32_t format);

}  // namespace launcher::ui
