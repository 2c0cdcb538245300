// Opening the SDL2 window: the video subsystem, the skin and its shape, the
// placement, the pictures, the fonts and the wake event.
#include <algorithm>
#include <utility>

#include "protocol/program_names.h"
#include "ui/resources.h"
#include "ui/sdl_window.h"

namespace launcher::ui {

namespace {

SDL_HitTestResult HitTestCallback(SDL_Window* /*window*/, const SDL_Point* point, void* /*data*/) {
  return HitTest(point->x, point->y) == HitArea::kClient ? SDL_HITTEST_NORMAL
                                                         : SDL_HITTEST_DRAGGABLE;
}

}  // namespace

void SdlWindow::LoadSkin(const std::filesystem::path& path) {
  UniqueSurface loaded(SDL_LoadBMP(path.string().c_str()));
  UniqueSurface bgra = ConvertForCopy(loaded.get(), SDL_PIXELFORMAT_BGRA32);
  if (bgra && bgra->w > 0 && bgra->h > 0 && SDL_LockSurface(bgra.get()) == 0) {
    const PixelView view{static_cast<const std::uint8_t*>(bgra->pixels), bgra->w, bgra->h,
                         static_cast<std::size_t>(bgra->pitch)};
    facts_.shape = CreateRegionFromBitmap(view, kSkinKeyColour, &facts_.shapeStats);
    SDL_UnlockSurface(bgra.get());
    facts_.width = bgra->w;
    facts_.height = bgra->h;
    facts_.hasSkin = true;
    skinSource_ = std::move(bgra);
    return;
  }
  // No usable skin: a plain dark rectangle, so the status still shows.
  skinSource_.reset(SDL_CreateRGBSurfaceWithFormat(0, kFallbackWidth, kFallbackHeight, 32,
                                                   SDL_PIXELFORMAT_BGRA32));
  if (skinSource_) {
    SDL_FillRect(skinSource_.get(), nullptr,
                 SDL_MapRGB(skinSource_->format, kFallbackBackground.red, kFallbackBackground.green,
                            kFallbackBackground.blue));
  }
}

bool SdlWindow::Open(const LauncherWindowOptions& options) {
  // The shape and class hint are set on the X11 window directly; a framebuffer
  // through a renderer could make SDL re-create that window and drop them.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Only X11: the shape, class hint and raising work on X11 windows.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  video_.emplace();
  if (!video_->Ok()) {
    return false;
  }
  LoadSkin(options.skinPath);

  SDL_Rect desktop{0, 0, 0, 0};
  Point position{0, 0};
  if (SDL_GetDisplayBounds(0, &desktop) == 0) {
    position =
        CentredPosition(Rect{desktop.x, desktop.y, desktop.x + desktop.w, desktop.y + desktop.h},
                        facts_.width, facts_.height);
  }
  window_.reset(SDL_CreateWindow(names::kLauncherWindowTitle, position.x, position.y, facts_.width,
                                 facts_.height, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN));
  if (!window_) {
    return false;
  }
  SDL_DisplayMode mode;
  if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) {
    frameInterval_ =
        std::max<std::uint32_t>(1, 1000 / static_cast<std::uint32_t>(mode.refresh_rate));
  }
  // Take the surface first: everything set on the X11 window afterwards stays.
  SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
  if (surface == nullptr) {
    return false;
  }
  const std::uint32_t format = surface->format->format;
  skin_ = ConvertForCopy(skinSource_.get(), format);
  track_ = ConvertForCopy(
      LoadBmpFromMemory(embedded::kBarTrackBmp, embedded::kBarTrackBmpSize).get(), format);
  upperFill_ = ConvertForCopy(
      LoadBmpFromMemory(embedded::kBarUpperBmp, embedded::kBarUpperBmpSize).get(), format);
  lowerFill_ = ConvertForCopy(
      LoadBmpFromMemory(embedded::kBarLowerBmp, embedded::kBarLowerBmpSize).get(), format);
  ApplyWindowSystemLooks();
  SDL_SetWindowHitTest(window_.get(), HitTestCallback, nullptr);

  ttf_.emplace();
  if (ttf_->Ok()) {
    if (const auto file = ResolveFont(options.fontFamily, options.fontLanguage)) {
      statusFont_ = StatusFont::Open(*file, kStatusFontHeight);
      secondFont_ = StatusFont::Open(*file, kStatusFontHeight);
      if (statusFont_) {
        facts_.fontDescription = file->family + " (" + file->path + ")";
      }
    }
  }
  wakeEvent_ = SDL_RegisterEvents(1);
  if (wakeEvent_ == static_cast<std::uint32_t>(-1)) {
    return false;
  }
  state_.SetWake([this] {
    SDL_Event event{};
    event.type = wakeEvent_;
    return SDL_PushEvent(&event) == 1;
  });
  return true;
}

std::unique_ptr<LauncherWindow::Impl> MakePlatformWindow(BusySection& busy, Clock& clock,
                                                         WindowState& state) {
  return std::make_unique<SdlWindow>(busy, clock, state);
}

}  // namespace launcher::ui
