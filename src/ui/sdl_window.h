#pragma once

#include <SDL.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "ui/launcher_window.h"
#include "ui/sdl_handles.h"
#include "ui/sdl_surfaces.h"
#include "ui/status_font.h"
#include "ui/window_geometry.h"
#include "ui/window_impl.h"
#include "ui/window_state.h"

// The SDL2 window's class, shared by its sources.
namespace launcher::ui {

// Frames per second when the display does not tell its refresh rate.
inline constexpr std::uint32_t kDefaultFrameRate = 60;

// The launcher window on SDL2 (with its looks set on the X11 window beneath).
// Its parts live in sdl_window_*.cpp: opening, X11 looks, painting and the
// modal run.
class SdlWindow final : public LauncherWindow::Impl {
 public:
  using LauncherWindow::Impl::Impl;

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
  std::uint32_t wakeEvent_ = 0;
  std::uint32_t frameInterval_ = 1000 / kDefaultFrameRate;
  std::uint32_t lastPresent_ = 0;
};

}  // namespace launcher::ui
