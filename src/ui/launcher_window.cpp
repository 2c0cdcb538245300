/*
 * Implements the launcher window on SDL2 with X11. Open sets the hints, starts video, loads the
 * skin and its shape, and creates a hidden borderless window centred on display 0. It then
 * converts the skin and bar pictures to the window surface's format, applies the X11 class hint,
 * icons and shape, opens the fonts and registers a wake event. RunModal shows the window, draws
 * the first frame and starts the worker. It then loops on SDL events, turning them into close
 * reasons through Handle and drawing pending areas at most once per frame interval. Values and
 * requests arrive through the shared WindowState, whose facts this window fills in; the wake
 * callback it installs pushes the registered event so a blocked wait returns.
 */
#include "ui/launcher_window.h"

#include <SDL_syswm.h>

#include <array>
#include <utility>

#include "platform/x11/x11_windows.h"
#include "protocol/program_names.h"
#include "ui/resources.h"
#include "ui/sdl_handles.h"
#include "ui/status_font.h"
#include "ui/window_geometry.h"
#include "ui/window_impl.h"
#include "ui/window_state.h"

namespace launcher::ui {

namespace {

// Used only until Open reads the display's refresh rate: 1000 / 60 gives a frame interval of 16
// ms.
constexpr std::uint32_t kDefaultFrameRate = 60;

// Converts edge coordinates into SDL's origin-and-size form through Rect's Width and Height.
SDL_Rect ToSdl(const Rect& rect) {
  return SDL_Rect{rect.left, rect.top, rect.Width(), rect.Height()};
}

// Every point outside the kClient area drags the borderless window. kClient points stay normal, so
// a left-button release there reaches Handle as the close button.
SDL_HitTestResult HitTestCallback(SDL_Window* /*window*/, const SDL_Point* point, void* /*data*/) {
  return HitTest(point->x, point->y) == HitArea::kClient ? SDL_HITTEST_NORMAL
                                                         : SDL_HITTEST_DRAGGABLE;
}

// The picture's pixels as 0xAARRGGBB, top row first, fully opaque.
std::optional<x11::IconImage> ToIcon(SDL_Surface* picture) {
  // Converting to BGRA32 fixes the in-memory byte order as blue, green, red, alpha whatever the
  // picture's own format, and the loop below relies on that order.
  UniqueSurface bgra = ConvertForCopy(picture, SDL_PIXELFORMAT_BGRA32);
  // A null picture, a failed conversion or a failed lock gives no icon, and ApplyWindowSystemLooks
  // leaves that size out.
  if (!bgra || SDL_LockSurface(bgra.get()) != 0) {
    return std::nullopt;
  }
  x11::IconImage icon;
  icon.width = bgra->w;
  icon.height = bgra->h;
  icon.argb.reserve(static_cast<std::size_t>(bgra->w) * static_cast<std::size_t>(bgra->h));
  for (int y = 0; y < bgra->h; ++y) {
    // Rows are stepped by pitch rather than width times 4, since a surface row may carry padding.
    const auto* row = static_cast<const std::uint8_t*>(bgra->pixels) +
                      static_cast<std::size_t>(y) * static_cast<std::size_t>(bgra->pitch);
    for (int x = 0; x < bgra->w; ++x) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      // Repacks the bytes with alpha forced opaque: the bytes 0x10, 0x20, 0x30 (blue, green, red)
      // give 0xFF302010.
      icon.argb.push_back(0xFF000000u | std::uint32_t{pixel[2]} << 16 |
                          std::uint32_t{pixel[1]} << 8 | pixel[0]);
    }
  }
  SDL_UnlockSurface(bgra.get());
  return icon;
}

}  // namespace

// SDL2 implementation of the window, driven first by Open and then by RunModal on the window
// thread.
class SdlWindow final : public LauncherWindow::Impl {
 public:
  // The fallback size is stored up front so the facts hold it when LoadSkin finds no usable skin;
  // a loaded skin overwrites both values.
  SdlWindow(BusySection& busy, Clock& clock, WindowState& state)
      : busy_(busy), clock_(clock), state_(state), facts_(state.facts) {
    facts_.width = kFallbackWidth;
    facts_.height = kFallbackHeight;
  }

  bool Open(const LauncherWindowOptions& options) override;
  CloseReason RunModal(const std::function<void()>& startWorker) override;

 private:
  void LoadSkin(const std::filesystem::path& path);
  void ApplyWindowSystemLooks();
  // Returns a close reason when the event ends the modal run.
  std::optional<CloseReason> Handle(const SDL_Event& event);
  void DrawPending();
  void DrawSkinArea(SDL_Surface* target, const Rect& rect) const;
  void DrawStatusLine(SDL_Surface* target, const Rect& rect, const std::u16string& text,
                      const StatusFont* font) const;
  void DrawBar(SDL_Surface* target, const Rect& rect, std::int32_t value,
               const SDL_Surface* fill) const;

  BusySection& busy_;
  Clock& clock_;
  WindowState& state_;
  WindowFacts& facts_;
  std::optional<SdlVideo> video_;  // started once the hints are set
  std::optional<TtfLibrary> ttf_;
  UniqueSurface skinSource_;  // the skin as loaded, or the plain fallback picture
  UniqueWindow window_;
  UniqueSurface skin_;  // the skin in the window's pixel format
  UniqueSurface track_;
  UniqueSurface upperFill_;
  UniqueSurface lowerFill_;
  std::unique_ptr<StatusFont> statusFont_;
  std::unique_ptr<StatusFont> secondFont_;
  // Event type from SDL_RegisterEvents; pushing an event of this type ends a blocked wait in
  // RunModal.
  std::uint32_t wakeEvent_ = 0;
  // Minimum milliseconds between presents, replaced in Open from the display's refresh rate when
  // one is reported.
  std::uint32_t frameInterval_ = 1000 / kDefaultFrameRate;
  // Tick count at the last DrawPending, against which RunModal times the next frame.
  std::uint32_t lastPresent_ = 0;
};

void SdlWindow::LoadSkin(const std::filesystem::path& path) {
  UniqueSurface loaded(SDL_LoadBMP(path.string().c_str()));
  UniqueSurface bgra = ConvertForCopy(loaded.get(), SDL_PIXELFORMAT_BGRA32);
  // The skin is used only if it loads, converts, has a positive size and can be locked for
  // reading; otherwise the fallback below is used.
  if (bgra && bgra->w > 0 && bgra->h > 0 && SDL_LockSurface(bgra.get()) == 0) {
    const PixelView view{static_cast<const std::uint8_t*>(bgra->pixels), bgra->w, bgra->h,
                         static_cast<std::size_t>(bgra->pitch)};
    // Cuts the pixels of kSkinKeyColour out of the window's shape while the pixels are locked, and
    // records the build statistics in the facts.
    facts_.shape = CreateRegionFromBitmap(view, kSkinKeyColour, &facts_.shapeStats);
    SDL_UnlockSurface(bgra.get());
    facts_.width = bgra->w;
    facts_.height = bgra->h;
    facts_.hasSkin = true;
    // Kept in BGRA32; Open converts it again to the window's format once the window surface
    // exists.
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

void SdlWindow::ApplyWindowSystemLooks() {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // Everything below uses X11 calls. On another subsystem, or when the info cannot be read, the
  // window keeps SDL's defaults and no native window is recorded.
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
  // Both embedded icon sizes are offered. Any that fails to load or convert is dropped, so the
  // list passed on may be empty.
  for (const auto& [bytes, size] :
       std::array{Picture{embedded::kIcon16Bmp, embedded::kIcon16BmpSize},
                  Picture{embedded::kIcon32Bmp, embedded::kIcon32BmpSize}}) {
    UniqueSurface picture = LoadBmpFromMemory(bytes, size);
    if (auto icon = ToIcon(picture.get())) {
      icons.push_back(std::move(*icon));
    }
  }
  x11::SetIcons(display, nativeWindow, icons);

  // Without a skin there is no shape and the window stays rectangular. Each region rectangle is
  // passed on as origin and size.
  if (facts_.shape) {
    std::vector<x11::ShapeRectangle> rectangles;
    for (const Rect& rect : facts_.shape->Rectangles()) {
      rectangles.push_back(x11::ShapeRectangle{rect.left, rect.top, rect.Width(), rect.Height()});
    }
    x11::SetShape(display, nativeWindow, rectangles);
  }
}

bool SdlWindow::Open(const LauncherWindowOptions& options) {
  // The shape and class hint are set on the X11 window directly; a framebuffer
  // through a renderer could make SDL re-create that window and drop them.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Lets the click that focuses the window also act on it, so a drag or close works without a
  // separate focusing click.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Only X11: the shape, class hint and raising work on X11 windows.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // The hints above must be set before video starts to take effect; video_ lives as long as this
  // window object.
  video_.emplace();
  if (!video_->Ok()) {
    return false;
  }
  // The skin is loaded before the window is created because its size decides the window's size and
  // its centred position.
  LoadSkin(options.skinPath);

  SDL_Rect desktop{0, 0, 0, 0};
  Point position{0, 0};
  // If display 0's bounds cannot be read, the window opens at 0,0.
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
  // The interval is in whole milliseconds: 60 Hz gives 16 and 144 Hz gives 6. A rate above 1000
  // would give 0, which max raises to 1.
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
  // Each picture is converted once here, so later blits copy between surfaces of the same format.
  skin_ = ConvertForCopy(skinSource_.get(), format);
  track_ = ConvertForCopy(
      LoadBmpFromMemory(embedded::kBarTrackBmp, embedded::kBarTrackBmpSize).get(), format);
  upperFill_ = ConvertForCopy(
      LoadBmpFromMemory(embedded::kBarUpperBmp, embedded::kBarUpperBmpSize).get(), format);
  lowerFill_ = ConvertForCopy(
      LoadBmpFromMemory(embedded::kBarLowerBmp, embedded::kBarLowerBmpSize).get(), format);
  ApplyWindowSystemLooks();
  SDL_SetWindowHitTest(window_.get(), HitTestCallback, nullptr);

  // Fonts are optional. If the TTF library or a font file is unavailable, the fonts stay null and
  // the status lines show only the skin.
  ttf_.emplace();
  if (ttf_->Ok()) {
    if (const auto file = ResolveFont(options.fontFamily, options.fontLanguage)) {
      statusFont_ = StatusFont::Open(*file, kStatusFontHeight);
      // Each status line gets its own StatusFont, opened from the same file at the same height.
      secondFont_ = StatusFont::Open(*file, kStatusFontHeight);
      if (statusFont_) {
        // The description is set only when the first font opened.
        facts_.fontDescription = file->family + " (" + file->path + ")";
      }
    }
  }
  wakeEvent_ = SDL_RegisterEvents(1);
  // SDL_RegisterEvents returns (Uint32)-1 when no event numbers are left. Without a wake event
  // nothing could end the loop's indefinite wait, so Open fails.
  if (wakeEvent_ == static_cast<std::uint32_t>(-1)) {
    return false;
  }
  // SDL_PushEvent can be called from any thread. The pushed event falls to Handle's default case,
  // so its only effect is to end the wait in RunModal.
  state_.SetWake([this] {
    SDL_Event event{};
    event.type = wakeEvent_;
    return SDL_PushEvent(&event) == 1;
  });
  return true;
}

// Copies the skin back at the same coordinates, which erases whatever was drawn there.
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

void SdlWindow::DrawBar(SDL_Surface* target, const Rect& rect, std::int32_t value,
                        const SDL_Surface* fill) const {
  // Splits the bar at the filled column: the fill picture covers columns 0 to filled and the track
  // covers the rest. For example, filled 40 copies the track from its column 40 onward to
  // rect.left + 40.
  const std::int32_t filled = BarFillWidth(value);
  SDL_Rect clip = ToSdl(rect);
  // Clipping to the bar keeps both blits inside it. The clip is reset at the end because all
  // drawing shares the window surface.
  SDL_SetClipRect(target, &clip);
  if (track_) {
    SDL_Rect source{filled, 0, kBarWidth - filled, kBarHeight};
    SDL_Rect destination{rect.left + filled, rect.top, kBarWidth - filled, kBarHeight};
    SDL_BlitSurface(track_.get(), &source, target, &destination);
  } else {
    // Without a track picture, the unfilled part shows the skin instead.
    DrawSkinArea(target, Rect{rect.left + filled, rect.top, rect.right, rect.bottom});
  }
  if (fill != nullptr) {
    SDL_Rect source{0, 0, filled, kBarHeight};
    SDL_Rect destination{rect.left, rect.top, filled, kBarHeight};
    SDL_BlitSurface(const_cast<SDL_Surface*>(fill), &source, target, &destination);
  } else {
    // Without a fill picture, the filled part also shows the skin, so no progress is visible on
    // this bar.
    DrawSkinArea(target, Rect{rect.left, rect.top, rect.left + filled, rect.bottom});
  }
  SDL_SetClipRect(target, nullptr);
}

void SdlWindow::DrawPending() {
  // Takes the values, dirty bits and serial to draw from the shared state.
  WindowState::Frame frame = state_.Take();
  const StatusValues& values = frame.values;
  unsigned dirty = frame.dirty;
  SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
  if (surface != nullptr && dirty != 0) {
    // A whole-window redraw repaints the skin first. It then sets every area bit so the lines and
    // bars are drawn over the skin, and keeps kAreaAll so the full surface is presented.
    if ((dirty & kAreaAll) != 0) {
      DrawSkinArea(surface, Rect{0, 0, facts_.width, facts_.height});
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
    // Only a whole-window redraw presents the full surface; otherwise just the changed rectangles
    // are copied to the screen.
    if ((dirty & kAreaAll) != 0) {
      SDL_UpdateWindowSurface(window_.get());
    } else {
      SDL_UpdateWindowSurfaceRects(window_.get(), changed.data(), static_cast<int>(changed.size()));
    }
  }
  // The present time and serial are recorded even when nothing was drawn. The frame still counts
  // for RunModal's timing and is reported to the state.
  lastPresent_ = clock_.TickCount();
  state_.Presented(frame.serial);
}

std::optional<CloseReason> SdlWindow::Handle(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      return CloseReason::kSystemClose;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        return CloseReason::kSystemClose;
      }
      // An exposed or newly shown window may have lost its content, so the next frame repaints
      // everything.
      if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
          event.window.event == SDL_WINDOWEVENT_SHOWN) {
        state_.MarkDirty(kAreaAll);
      }
      return std::nullopt;
    case SDL_KEYDOWN:
      // The dialog's keyboard actions: Escape cancels, Enter accepts.
      if (event.key.keysym.sym == SDLK_ESCAPE) {
        return CloseReason::kEscape;
      }
      if (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER) {
        return CloseReason::kEnter;
      }
      return std::nullopt;
    case SDL_MOUSEBUTTONUP:
      // Releasing the left button in the kClient area is the close button; presses elsewhere start
      // a drag through HitTestCallback.
      if (event.button.button == SDL_BUTTON_LEFT &&
          HitTest(event.button.x, event.button.y) == HitArea::kClient) {
        return CloseReason::kCloseButton;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

CloseReason SdlWindow::RunModal(const std::function<void()>& startWorker) {
  SDL_ShowWindow(window_.get());
  SDL_RaiseWindow(window_.get());
  SDL_SetWindowInputFocus(window_.get());
  // The first frame is painted before the worker starts, so the skin shows before any status
  // arrives.
  state_.MarkDirty(kAreaAll);
  DrawPending();
  if (startWorker) {
    startWorker();
  }

  std::optional<CloseReason> reason;
  while (!reason) {
    // With nothing dirty the loop blocks until an event arrives. With pending changes it waits
    // only until the frame is due: at interval 16, 5 ms since the last present gives an 11 ms wait
    // and 20 ms gives 0.
    int timeout = -1;
    if (state_.Dirty()) {
      const std::uint32_t elapsed = TicksBetween(lastPresent_, clock_.TickCount());
      timeout = elapsed >= frameInterval_ ? 0 : static_cast<int>(frameInterval_ - elapsed);
    }
    SDL_Event event;
    const bool got =
        timeout < 0 ? SDL_WaitEvent(&event) == 1 : SDL_WaitEventTimeout(&event, timeout) == 1;
    if (got) {
      reason = Handle(event);
      // All queued events are handled before drawing, stopping at the first one that ends the run.
      while (!reason && SDL_PollEvent(&event) == 1) {
        reason = Handle(event);
      }
    }
    // Worker requests are checked after every wait. A close from the worker counts only when no
    // event has already given a reason.
    const WindowState::Requests requests = state_.TakeRequests(false);
    if (requests.close && !reason) {
      reason = CloseReason::kRequested;
    }
    // A hide request is carried out even in the round that ends the run.
    if (requests.hide) {
      SDL_HideWindow(window_.get());
    }
    if (reason) {
      break;
    }
    // A wait that timed out has waited out the frame, whatever the clock says.
    const bool frameDue = !got || TicksBetween(lastPresent_, clock_.TickCount()) >= frameInterval_;
    if (frameDue && state_.Dirty()) {
      DrawPending();
    }
  }
  // Every way of ending goes through the stop request: the worker is then
  // outside any busy section and will not touch the window again.
  busy_.RequestStop();
  // Stop follows the stop request; the header gives a stopped window as a reason for
  // WaitForPresent to return false.
  state_.Stop();
  return *reason;
}

std::unique_ptr<LauncherWindow::Impl> MakePlatformWindow(BusySection& busy, Clock& clock,
                                                         WindowState& state) {
  // The factory that LauncherWindow::Create calls for the platform's window.
  return std::make_unique<SdlWindow>(busy, clock, state);
}

}  // namespace launcher::ui
