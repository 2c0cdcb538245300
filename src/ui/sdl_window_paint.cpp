// Painting the SDL2 window: the skin, the status lines and the bars drawn
// into the window's surface and shown.
#include <vector>

#include "ui/sdl_window.h"

namespace launcher::ui {

namespace {

// Right and bottom are exclusive, so their differences are the width and height SDL expects.
SDL_Rect ToSdl(const Rect& rect) {
  return SDL_Rect{rect.left, rect.top, rect.Width(), rect.Height()};
}

}  // namespace

// Window and skin coordinates are the same, so the skin is copied to the place it is read from.
// Without a converted skin nothing is drawn.
void SdlWindow::DrawSkinArea(SDL_Surface* target, const Rect& rect) const {
  if (!skin_) {
    return;
  }
  SDL_Rect source = ToSdl(rect);
  SDL_Rect destination = source;
  SDL_BlitSurface(skin_.get(), &source, target, &destination);
}

void SdlWindow::DrawStatusLine(SDL_Surface* target, const Rect& rect, const std::u16string& text,
                               const StatusFont* font) const {
  DrawSkinArea(target, rect);  // wipes the previous text
  if (font != nullptr) {
    font->DrawLine(target, rect, text, kStatusTextColour);
  }
}

// The bar is split at the fill width: the track runs from that x to the end, and the fill image
// from 0 up to it. With a width of 35, track source x runs 35..140 and fill 0..35. A missing
// picture leaves its part as skin.
void SdlWindow::DrawBar(SDL_Surface* target, const Rect& rect, std::int32_t value,
                        const SDL_Surface* fill) const {
  const std::int32_t filled = BarFillWidth(value);
  SDL_Rect clip = ToSdl(rect);
  SDL_SetClipRect(target, &clip);
  if (track_) {
    SDL_Rect source{filled, 0, kBarWidth - filled, kBarHeight};
    SDL_Rect destination{rect.left + filled, rect.top, kBarWidth - filled, kBarHeight};
    SDL_BlitSurface(track_.get(), &source, target, &destination);
  } else {
    DrawSkinArea(target, Rect{rect.left + filled, rect.top, rect.right, rect.bottom});
  }
  if (fill != nullptr) {
    SDL_Rect source{0, 0, filled, kBarHeight};
    SDL_Rect destination{rect.left, rect.top, filled, kBarHeight};
    SDL_BlitSurface(const_cast<SDL_Surface*>(fill), &source, target, &destination);
  } else {
    DrawSkinArea(target, Rect{rect.left, rect.top, rect.left + filled, rect.bottom});
  }
  // The clip is reset so later drawing on the surface is not held inside the bar.
  SDL_SetClipRect(target, nullptr);
}

void SdlWindow::DrawPending() {
  WindowState::Frame frame = state_.Take();
  const StatusValues& values = frame.values;
  unsigned dirty = frame.dirty;
  SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
  if (surface != nullptr && dirty != 0) {
    if ((dirty & kAreaAll) != 0) {
      DrawSkinArea(surface, Rect{0, 0, facts_.width, facts_.height});
      // A full repaint wipes every area, so each one is redrawn; kAreaAll stays set so the whole
      // surface is presented.
      dirty = kAreaStatus | kAreaSecondStatus | kAreaUpperBar | kAreaLowerBar | kAreaAll;
    }
    // Painting order: the two status lines, then the lower bar, then the upper bar.
    std::vector<SDL_Rect> changed;
    if ((dirty & kAreaStatus) != 0) {
      DrawStatusLine(surface, kStatusLine, values.status, statusFont_.get());
      changed.push_back(ToSdl(kStatusLine));
    }
    if ((dirty & kAreaSecondStatus) != 0) {
      DrawStatusLine(surface, kSecondStatusLine, values.second, secondFont_.get());
      changed.push_back(ToSdl(kSecondStatusLine));
    }
    if ((dirty & kAreaLowerBar) != 0) {
      DrawBar(surface, kLowerBar, values.lower, lowerFill_.get());
      changed.push_back(ToSdl(kLowerBar));
    }
    if ((dirty & kAreaUpperBar) != 0) {
      DrawBar(surface, kUpperBar, values.upper, upperFill_.get());
      changed.push_back(ToSdl(kUpperBar));
    }
    if ((dirty & kAreaAll) != 0) {
      SDL_UpdateWindowSurface(window_.get());
    } else {
      // Only the areas just drawn are sent to the screen.
      SDL_UpdateWindowSurfaceRects(window_.get(), changed.data(), static_cast<int>(changed.size()));
    }
  }
  // The present time and serial are recorded even when nothing was drawn, so RunModal's frame
  // pacing counts from this call.
  lastPresent_ = clock_.TickCount();
  state_.Presented(frame.serial);
}

}  // namespace launcher::ui
