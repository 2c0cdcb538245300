// The window's pictures as SDL surfaces: decoded from memory and converted
// for exact copies.
#include "ui/sdl_surfaces.h"

#include <climits>

namespace launcher::ui {

UniqueSurface LoadBmpFromMemory(const unsigned char* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0 || size > INT_MAX) {
    return nullptr;
  }
  SDL_RWops* stream = SDL_RWFromConstMem(bytes, static_cast<int>(size));
  if (stream == nullptr) {
    return nullptr;
  }
  return UniqueSurface(SDL_LoadBMP_RW(stream, 1));  // 1: the stream is closed by the call
}

UniqueSurface ConvertForCopy(SDL_Surface* source, std::uint32_t format) {
  if (source == nullptr) {
    return nullptr;
  }
  UniqueSurface converted(SDL_ConvertSurfaceFormat(source, format, 0));
  if (converted) {
    SDL_SetSurfaceBlendMode(converted.get(), SDL_BLENDMODE_NONE);
    SDL_SetColorKey(converted.get(), SDL_FALSE, 0);
  }
  return converted;
}

}  // namespace launcher::ui
