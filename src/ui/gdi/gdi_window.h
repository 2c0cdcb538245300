#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "ui/gdi/gdi_handles.h"
#include "ui/launcher_window.h"
#include "ui/window_geometry.h"
#include "ui/window_impl.h"
#include "ui/window_state.h"

// The GDI window's class and constants, shared by its sources.
namespace launcher::ui {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16 text");

// Posted by any thread: values, a hide or a close wait for the window thread.
inline constexpr UINT kWakeMessage = WM_APP + 1;
// Posted to itself at initialisation: the first frame is shown, the worker starts.
inline constexpr UINT kStartMessage = WM_APP + 2;
inline constexpr UINT_PTR kFrameTimer = 1;
inline constexpr std::uint32_t kDefaultFrameRate = 60;

// The program's UTF-16 text as the W functions take it: the same code units.
inline std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

// The launcher window as a modal GDI dialog from the program's window
// template. Its parts live in gdi_window_*.cpp: opening, the dialog's messages
// and the modal run, and painting.
class GdiWindow final : public LauncherWindow::Impl {
 public:
  using LauncherWindow::Impl::Impl;

  bool Open(const LauncherWindowOptions& options) override;
  CloseReason RunModal(const std::function<void()>& startWorker) override;

 private:
  static INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Initialise(HWND window);
  void LoadSkin(const std::filesystem::path& path);
  void CreateFonts(const std::string& family);
  void End(CloseReason reason);
  void OnWake();
  // Draws what changed into the frame and shows it; `all`: the whole window,
  // onto `target` (the erase request's context) or a context of the window.
  void DrawPending(bool all, HDC target = nullptr);
  void DrawSkinArea(const Rect& rect) const;
  void DrawStatusLine(const Rect& rect, const std::u16string& text, HFONT font) const;
  void DrawBar(const Rect& rect, std::int32_t value, const Surface& fill) const;
  // Answers a message of the dialog procedure with a result of its own.
  INT_PTR Answer(LRESULT result) const {
    ::SetWindowLongPtrW(window_, DWLP_MSGRESULT, result);
    return TRUE;
  }

  HWND window_ = nullptr;
  UniqueIcon icon_;
  UniqueIcon smallIcon_;
  Surface skin_;   // the skin as 32-bit pixels, or the plain fallback picture
  Surface frame_;  // what the window shows, composed before it is copied out
  Surface track_;
  Surface upperFill_;
  Surface lowerFill_;
  UniqueFont statusFont_;
  UniqueFont secondFont_;
  UniqueRegion windowShape_;  // handed to the window system at initialisation
  std::function<void()> startWorker_;
  std::optional<CloseReason> reason_;
  std::uint32_t frameInterval_ = 1000 / kDefaultFrameRate;
  std::uint32_t lastPresent_ = 0;
  bool timerSet_ = false;
};

}  // namespace launcher::ui
