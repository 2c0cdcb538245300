// The SDL2 window's looks on X11: its class hint, no decoration, its icons
// and its shape.
#include <SDL_syswm.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/x11/x11_window_looks.h"
#include "protocol/program_names.h"
#include "ui/resources.h"
#include "ui/sdl_window.h"

namespace launcher::ui {

namespace {

// The picture's pixels as 0xAARRGGBB, top row first, fully opaque.
std::optional<x11::IconImage> ToIcon(SDL_Surface* picture) {
  // Converting to BGRA32 fixes the byte order in memory as blue, green, red, alpha, so bytes can
  // be read by offset. The surface stays locked while its pixels are read.
  UniqueSurface bgra = ConvertForCopy(picture, SDL_PIXELFORMAT_BGRA32);
  if (!bgra || SDL_LockSurface(bgra.get()) != 0) {
    return std::nullopt;
  }
  x11::IconImage icon;
  icon.width = bgra->w;
  icon.height = bgra->h;
  icon.argb.reserve(static_cast<std::size_t>(bgra->w) * static_cast<std::size_t>(bgra->h));
  for (int y = 0; y < bgra->h; ++y) {
    // Rows are stepped by pitch, since a row may hold more than four bytes per pixel.
    const auto* row = static_cast<const std::uint8_t*>(bgra->pixels) +
                      static_cast<std::size_t>(y) * static_cast<std::size_t>(bgra->pitch);
    for (int x = 0; x < bgra->w; ++x) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      // The picture's alpha byte is ignored and a full one is put in its place.
      icon.argb.push_back(0xFF000000u | std::uint32_t{pixel[2]} << 16 |
                          std::uint32_t{pixel[1]} << 8 | pixel[0]);
    }
  }
  SDL_UnlockSurface(bgra.get());
  return icon;
}

}  // namespace

void SdlWindow::ApplyWindowSystemLooks() {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // Off X11 nothing is set, and facts_.nativeWindow keeps its value.
  if (SDL_GetWindowWMInfo(window_.get(), &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return;
  }
  void* display = info.info.x11.display;
  const unsigned long nativeWindow = info.info.x11.window;
  facts_.nativeWindow = nativeWindow;
  x11::SetClassHint(display, nativeWindow, names::kLauncherWindowClass);
  x11::SetUndecoratedAppWindow(display, nativeWindow);

  std::vector<x11::IconImage> icons;
  using Picture = std::pair<const unsigned char*, std::size_t>;
  // An icon that fails to decode or convert is left out; the rest are still set.
  for (const auto& [bytes, size] :
       std::array{Picture{embedded::kIcon16Bmp, embedded::kIcon16BmpSize},
                  Picture{embedded::kIcon32Bmp, embedded::kIcon32BmpSize}}) {
    UniqueSurface picture = LoadBmpFromMemory(bytes, size);
    if (auto icon = ToIcon(picture.get())) {
      icons.push_back(std::move(*icon));
    }
  }
  x11::SetIcons(display, nativeWindow, icons);

  // Only a loaded skin leaves a shape. Each banded rectangle is passed as position and size, so
  // right and bottom become width and height.
  if (facts_.shape) {
    std::vector<x11::ShapeRectangle> rectangles;
    for (const Rect& rect : facts_.shape->Rectangles()) {
      rectangles.push_back(x11::ShapeRectangle{rect.left, rect.top, rect.Width(), rect.Height()});
    }
    x11::SetShape(display, nativeWindow, rectangles);
  }
}

}  // namespace launcher::ui
