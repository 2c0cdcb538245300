#include "ui/launcher_window.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/program_names.h"
#include "text/text.h"
#include "ui/gdi/resource_ids.h"
#include "ui/window_geometry.h"
#include "ui/window_impl.h"
#include "ui/window_state.h"

namespace launcher::ui {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16 text");

// Posted by any thread: values, a hide or a close wait for the window thread.
constexpr UINT kWakeMessage = WM_APP + 1;
// Posted to itself at initialisation: the first frame is shown, the worker starts.
constexpr UINT kStartMessage = WM_APP + 2;
constexpr UINT_PTR kFrameTimer = 1;
constexpr std::uint32_t kDefaultFrameRate = 60;
// Rectangles handed to the window system per region, each batch united into the shape.
constexpr std::size_t kRegionBatch = 2000;
// Character set of the status font: the simplified-Chinese set.
constexpr BYTE kStatusCharacterSet = 134;

struct GdiObjectDelete {
  void operator()(void* object) const {
    if (object != nullptr) {
      ::DeleteObject(static_cast<HGDIOBJ>(object));
    }
  }
};
template <typename Handle>
using UniqueGdi = std::unique_ptr<std::remove_pointer_t<Handle>, GdiObjectDelete>;
using UniqueBitmap = UniqueGdi<HBITMAP>;
using UniqueFont = UniqueGdi<HFONT>;
using UniqueRegion = UniqueGdi<HRGN>;

struct IconDelete {
  void operator()(HICON icon) const {
    if (icon != nullptr) {
      ::DestroyIcon(icon);
    }
  }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDelete>;

// A drawing context of the window, released at the end of its scope.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(::GetDC(window)) {}
  ~WindowDc() {
    if (dc_ != nullptr) {
      ::ReleaseDC(window_, dc_);
    }
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC Get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// A memory drawing surface holding one bitmap; the surface's own bitmap is put
// back before either goes.
class Surface {
 public:
  Surface() = default;
  Surface(UniqueBitmap bitmap, std::int32_t width, std::int32_t height, void* bits = nullptr)
      : dc_(::CreateCompatibleDC(nullptr)),
        bitmap_(std::move(bitmap)),
        width_(width),
        height_(height),
        bits_(bits) {
    if (dc_ != nullptr && bitmap_) {
      previous_ = ::SelectObject(dc_, bitmap_.get());
    }
  }
  ~Surface() { Reset(); }
  Surface(Surface&& other) noexcept { *this = std::move(other); }
  Surface& operator=(Surface&& other) noexcept {
    if (this != &other) {
      Reset();
      dc_ = std::exchange(other.dc_, nullptr);
      bitmap_ = std::move(other.bitmap_);
      previous_ = std::exchange(other.previous_, nullptr);
      width_ = other.width_;
      height_ = other.height_;
      bits_ = std::exchange(other.bits_, nullptr);
    }
    return *this;
  }

  bool Ok() const { return dc_ != nullptr && previous_ != nullptr; }
  HDC Dc() const { return dc_; }
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  // The pixels of a 32-bit top-down surface (four bytes each: blue, green,
  // red, unused); null for other surfaces.
  void* Bits() const { return bits_; }

 private:
  void Reset() {
    if (dc_ != nullptr) {
      if (previous_ != nullptr) {
        ::SelectObject(dc_, previous_);
      }
      ::DeleteDC(dc_);
    }
    dc_ = nullptr;
    previous_ = nullptr;
    bitmap_.reset();
  }

  HDC dc_ = nullptr;
  UniqueBitmap bitmap_;
  HGDIOBJ previous_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  void* bits_ = nullptr;
};

// A 32-bit top-down surface of the given size, its pixels reachable.
Surface PixelSurface(std::int32_t width, std::int32_t height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  UniqueBitmap bitmap(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || bits == nullptr) {
    return {};
  }
  return Surface(std::move(bitmap), width, height, bits);
}

// A bitmap (a skin file, a resource) as a surface of its own size.
Surface BitmapSurface(UniqueBitmap bitmap) {
  BITMAP description{};
  if (!bitmap || ::GetObjectW(bitmap.get(), sizeof(description), &description) == 0) {
    return {};
  }
  return Surface(std::move(bitmap), description.bmWidth, description.bmHeight);
}

Surface ResourceSurface(int id) {
  return BitmapSurface(UniqueBitmap(
      static_cast<HBITMAP>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                        IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION))));
}

// The shape as a region of the window system: the rectangles in batches, each
// batch made into a region and united into the result.
UniqueRegion ToWindowRegion(const Region& shape) {
  const std::vector<Rect> rectangles = shape.Rectangles();
  UniqueRegion result;
  for (std::size_t first = 0; first < rectangles.size(); first += kRegionBatch) {
    const std::size_t count = std::min(kRegionBatch, rectangles.size() - first);
    std::vector<std::byte> buffer(sizeof(RGNDATAHEADER) + count * sizeof(RECT));
    auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
    data->rdh.dwSize = sizeof(RGNDATAHEADER);
    data->rdh.iType = RDH_RECTANGLES;
    data->rdh.nCount = static_cast<DWORD>(count);
    data->rdh.nRgnSize = static_cast<DWORD>(count * sizeof(RECT));
    RECT bounds{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    auto* out = reinterpret_cast<RECT*>(data->Buffer);
    for (std::size_t i = 0; i < count; ++i) {
      const Rect& r = rectangles[first + i];
      out[i] = RECT{r.left, r.top, r.right, r.bottom};
      bounds.left = std::min<LONG>(bounds.left, r.left);
      bounds.top = std::min<LONG>(bounds.top, r.top);
      bounds.right = std::max<LONG>(bounds.right, r.right);
      bounds.bottom = std::max<LONG>(bounds.bottom, r.bottom);
    }
    data->rdh.rcBound = bounds;
    UniqueRegion batch(::ExtCreateRegion(nullptr, static_cast<DWORD>(buffer.size()), data));
    if (!batch) {
      continue;  // a region that fails to be made is skipped
    }
    if (!result) {
      result = std::move(batch);
    } else {
      ::CombineRgn(result.get(), result.get(), batch.get(), RGN_OR);
    }
  }
  return result;
}

std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

// The window of the modal run, for the console's close events (their handler
// has no user argument).
std::atomic<HWND> gConsoleCloseTarget{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (const HWND window = gConsoleCloseTarget.load(); window != nullptr) {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
      }
      if (event == CTRL_CLOSE_EVENT) {
        // The system ends the process when this returns: the close goes
        // through the stop request meanwhile, and the program ends itself.
        ::Sleep(4000);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

class GdiWindow final : public LauncherWindow::Impl {
 public:
  GdiWindow(BusySection& busy, Clock& clock, WindowState& state)
      : busy_(busy), clock_(clock), state_(state), facts_(state.facts) {
    facts_.width = kFallbackWidth;
    facts_.height = kFallbackHeight;
  }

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

  BusySection& busy_;
  Clock& clock_;
  WindowState& state_;
  WindowFacts& facts_;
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

void GdiWindow::LoadSkin(const std::filesystem::path& path) {
  Surface loaded = BitmapSurface(UniqueBitmap(
      static_cast<HBITMAP>(::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_BITMAP, 0, 0,
                                        LR_LOADFROMFILE | LR_CREATEDIBSECTION))));
  if (loaded.Ok() && loaded.Width() > 0 && loaded.Height() > 0) {
    // Every pixel as four bytes (blue, green, red, unused), top row first: the
    // shape is read from these, and they are what the window copies.
    Surface pixels = PixelSurface(loaded.Width(), loaded.Height());
    if (pixels.Ok() && ::BitBlt(pixels.Dc(), 0, 0, loaded.Width(), loaded.Height(), loaded.Dc(), 0,
                                0, SRCCOPY) != 0) {
      ::GdiFlush();
      const PixelView view{static_cast<const std::uint8_t*>(pixels.Bits()), pixels.Width(),
                           pixels.Height(), static_cast<std::size_t>(pixels.Width()) * 4};
      facts_.shape = CreateRegionFromBitmap(view, kSkinKeyColour, &facts_.shapeStats);
      facts_.width = pixels.Width();
      facts_.height = pixels.Height();
      facts_.hasSkin = true;
      skin_ = std::move(pixels);
      return;
    }
  }
  // No usable skin: a plain dark rectangle, so the status still shows.
  skin_ = PixelSurface(kFallbackWidth, kFallbackHeight);
  if (skin_.Ok()) {
    const std::uint32_t pixel = std::uint32_t{kFallbackBackground.red} << 16 |
                                std::uint32_t{kFallbackBackground.green} << 8 |
                                kFallbackBackground.blue;
    std::fill_n(static_cast<std::uint32_t*>(skin_.Bits()),
                static_cast<std::size_t>(kFallbackWidth) * kFallbackHeight, pixel);
  }
}

void GdiWindow::CreateFonts(const std::string& family) {
  LOGFONTW description{};
  description.lfHeight = kStatusFontHeight;
  description.lfCharSet = kStatusCharacterSet;
  const std::wstring face = Wide(Utf8ToUtf16(family));
  face.copy(description.lfFaceName, LF_FACESIZE - 1);
  statusFont_.reset(::CreateFontIndirectW(&description));
  secondFont_.reset(::CreateFontIndirectW(&description));
  if (!statusFont_) {
    return;
  }
  // What the system made of the request, for the program's log and tests.
  const HDC dc = frame_.Dc();
  const HGDIOBJ previous = ::SelectObject(dc, statusFont_.get());
  wchar_t chosen[LF_FACESIZE] = {};
  TEXTMETRICW metrics{};
  const int length = ::GetTextFaceW(dc, LF_FACESIZE, chosen);
  if (length > 0 && ::GetTextMetricsW(dc, &metrics) != 0) {
    facts_.fontDescription = Utf16ToUtf8(std::u16string(chosen, chosen + length - 1)) +
                             " (character set " + std::to_string(metrics.tmCharSet) + ")";
  }
  ::SelectObject(dc, previous);
}

bool GdiWindow::Open(const LauncherWindowOptions& options) {
  // The launcher's class: the system dialog class's attributes under the
  // launcher's name, which the window template names. Registered once per
  // process; a later window finds it there.
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const std::wstring className = Wide(Utf8ToUtf16(names::kLauncherWindowClass));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  if (::GetClassInfoExW(instance, className.c_str(), &windowClass) == 0) {
    if (::GetClassInfoExW(nullptr, L"#32770", &windowClass) == 0) {
      return false;
    }
    windowClass.cbSize = sizeof(windowClass);
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className.c_str();
    if (::RegisterClassExW(&windowClass) == 0) {
      return false;
    }
  }
  icon_.reset(static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(LAUNCHER_RESOURCE_ICON), IMAGE_ICON, 32, 32, 0)));
  smallIcon_.reset(static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(LAUNCHER_RESOURCE_ICON), IMAGE_ICON, 16, 16, 0)));
  LoadSkin(options.skinPath);
  if (!skin_.Ok()) {
    return false;
  }
  frame_ = PixelSurface(facts_.width, facts_.height);
  if (!frame_.Ok()) {
    return false;
  }
  // A bitmap that fails to load leaves its surface empty; the skin shows there.
  upperFill_ = ResourceSurface(LAUNCHER_RESOURCE_BAR_UPPER);
  lowerFill_ = ResourceSurface(LAUNCHER_RESOURCE_BAR_LOWER);
  track_ = ResourceSurface(LAUNCHER_RESOURCE_BAR_TRACK);
  if (facts_.shape) {
    windowShape_ = ToWindowRegion(*facts_.shape);
  }
  CreateFonts(options.fontFamily);
  if (const HDC screen = ::GetDC(nullptr); screen != nullptr) {
    const int refresh = ::GetDeviceCaps(screen, VREFRESH);
    ::ReleaseDC(nullptr, screen);
    if (refresh > 1) {
      frameInterval_ = std::max<std::uint32_t>(1, 1000 / static_cast<std::uint32_t>(refresh));
    }
  }
  return true;
}

INT_PTR CALLBACK GdiWindow::DialogProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* impl = reinterpret_cast<GdiWindow*>(lParam);
    ::SetWindowLongPtrW(window, DWLP_USER, lParam);
    impl->Initialise(window);
    return TRUE;
  }
  auto* impl = reinterpret_cast<GdiWindow*>(::GetWindowLongPtrW(window, DWLP_USER));
  return impl != nullptr ? impl->Handle(message, wParam, lParam) : FALSE;
}

void GdiWindow::Initialise(HWND window) {
  window_ = window;
  state_.SetWake([window] { return ::PostMessageW(window, kWakeMessage, 0, 0) != 0; });
  gConsoleCloseTarget = window;
  facts_.nativeWindow = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(window));
  if (icon_) {
    ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
  }
  if (smallIcon_) {
    ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
  }
  // No title bar and no border: client, window and skin coordinates are one.
  const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
  ::SetWindowLongPtrW(window, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_CAPTION | WS_BORDER));
  ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // The window system owns the shape from here on.
  if (windowShape_ && ::SetWindowRgn(window, windowShape_.get(), TRUE) != 0) {
    (void)windowShape_.release();
  }
  RECT desktop{};
  Point position{0, 0};
  if (::GetWindowRect(::GetDesktopWindow(), &desktop) != 0) {
    position = CentredPosition(Rect{desktop.left, desktop.top, desktop.right, desktop.bottom},
                               facts_.width, facts_.height);
  }
  ::SetWindowPos(window, HWND_TOP, position.x, position.y, facts_.width, facts_.height, 0);
  state_.MarkDirty(kAreaAll);
  // Once the modal loop runs, the window is shown: the first frame, then the worker.
  ::PostMessageW(window, kStartMessage, 0, 0);
}

INT_PTR GdiWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      DrawPending(true, reinterpret_cast<HDC>(wParam));
      return Answer(0);  // the background is reported as not erased
    case WM_NCHITTEST: {
      POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      ::ScreenToClient(window_, &point);
      return Answer(HitTest(point.x, point.y) == HitArea::kClient ? HTCLIENT : HTCAPTION);
    }
    case WM_LBUTTONUP:
      if (HitTest(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))) ==
          HitArea::kClient) {
        End(CloseReason::kCloseButton);
      }
      return TRUE;
    case WM_CLOSE:
      End(CloseReason::kSystemClose);
      return TRUE;
    case WM_COMMAND:
      // The dialog's keyboard actions: Escape cancels, Enter accepts.
      if (LOWORD(wParam) == IDCANCEL) {
        End(CloseReason::kEscape);
        return TRUE;
      }
      if (LOWORD(wParam) == IDOK) {
        End(CloseReason::kEnter);
        return TRUE;
      }
      return FALSE;
    case kStartMessage:
      ::UpdateWindow(window_);
      if (startWorker_) {
        std::exchange(startWorker_, nullptr)();
      }
      return TRUE;
    case kWakeMessage:
      OnWake();
      return TRUE;
    case WM_TIMER:
      if (wParam == kFrameTimer) {
        ::KillTimer(window_, kFrameTimer);
        timerSet_ = false;
        OnWake();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void GdiWindow::OnWake() {
  const WindowState::Requests requests = state_.TakeRequests(true);
  if (requests.hide) {
    ::ShowWindow(window_, SW_HIDE);
  }
  if (requests.close) {
    End(CloseReason::kRequested);
    return;
  }
  if (!state_.Dirty() || timerSet_) {
    return;
  }
  // At most one frame per display refresh; the latest values are drawn then.
  const std::uint32_t elapsed = TicksBetween(lastPresent_, clock_.TickCount());
  if (elapsed >= frameInterval_) {
    DrawPending(false);
  } else if (::SetTimer(window_, kFrameTimer, frameInterval_ - elapsed, nullptr) != 0) {
    timerSet_ = true;
  } else {
    DrawPending(false);
  }
}

void GdiWindow::End(CloseReason reason) {
  if (reason_) {
    return;
  }
  reason_ = reason;
  // Every way of ending goes through the stop request: the worker is then
  // outside any busy section and will not touch the window again.
  busy_.RequestStop();
  state_.Stop();
  if (timerSet_) {
    ::KillTimer(window_, kFrameTimer);
    timerSet_ = false;
  }
  ::EndDialog(window_, static_cast<INT_PTR>(reason));
}

void GdiWindow::DrawSkinArea(const Rect& rect) const {
  ::BitBlt(frame_.Dc(), rect.left, rect.top, rect.Width(), rect.Height(), skin_.Dc(), rect.left,
           rect.top, SRCCOPY);
}

void GdiWindow::DrawStatusLine(const Rect& rect, const std::u16string& text, HFONT font) const {
  DrawSkinArea(rect);  // wipes the previous text
  const HDC dc = frame_.Dc();
  const HGDIOBJ previous = font != nullptr ? ::SelectObject(dc, font) : nullptr;
  ::SetTextColor(dc, RGB(kStatusTextColour.red, kStatusTextColour.green, kStatusTextColour.blue));
  ::SetBkMode(dc, TRANSPARENT);
  RECT area{rect.left, rect.top, rect.right, rect.bottom};
  // One line, left and top, clipped to the line; an ampersand marks a mnemonic.
  const std::wstring wide = Wide(text);
  ::DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &area,
              DT_LEFT | DT_TOP | DT_SINGLELINE);
  if (previous != nullptr) {
    ::SelectObject(dc, previous);
  }
}

void GdiWindow::DrawBar(const Rect& rect, std::int32_t value, const Surface& fill) const {
  const std::int32_t filled = BarFillWidth(value);
  const HDC dc = frame_.Dc();
  if (track_.Ok()) {
    ::BitBlt(dc, rect.left + filled, rect.top, kBarWidth - filled, kBarHeight, track_.Dc(), filled,
             0, SRCCOPY);
  } else {
    DrawSkinArea(Rect{rect.left + filled, rect.top, rect.right, rect.bottom});
  }
  if (fill.Ok()) {
    ::BitBlt(dc, rect.left, rect.top, filled, kBarHeight, fill.Dc(), 0, 0, SRCCOPY);
  } else {
    DrawSkinArea(Rect{rect.left, rect.top, rect.left + filled, rect.bottom});
  }
}

void GdiWindow::DrawPending(bool all, HDC target) {
  const WindowState::Frame frame = state_.Take();
  const StatusValues& values = frame.values;
  unsigned dirty = frame.dirty;
  if (all || (dirty & kAreaAll) != 0) {
    all = true;
    DrawSkinArea(Rect{0, 0, facts_.width, facts_.height});
    dirty = kAreaStatus | kAreaSecondStatus | kAreaUpperBar | kAreaLowerBar;
  }
  // Painting order: the two status lines, then the lower bar, then the upper bar.
  std::vector<Rect> changed;
  if ((dirty & kAreaStatus) != 0) {
    DrawStatusLine(kStatusLine, values.status, statusFont_.get());
    changed.push_back(kStatusLine);
  }
  if ((dirty & kAreaSecondStatus) != 0) {
    DrawStatusLine(kSecondStatusLine, values.second, secondFont_.get());
    changed.push_back(kSecondStatusLine);
  }
  if ((dirty & kAreaLowerBar) != 0) {
    DrawBar(kLowerBar, values.lower, lowerFill_);
    changed.push_back(kLowerBar);
  }
  if ((dirty & kAreaUpperBar) != 0) {
    DrawBar(kUpperBar, values.upper, upperFill_);
    changed.push_back(kUpperBar);
  }
  if (all) {
    changed.assign(1, Rect{0, 0, facts_.width, facts_.height});
  }
  if (target != nullptr) {
    for (const Rect& rect : changed) {
      ::BitBlt(target, rect.left, rect.top, rect.Width(), rect.Height(), frame_.Dc(), rect.left,
               rect.top, SRCCOPY);
    }
  } else {
    const WindowDc window(window_);
    // Without a drawing context nothing is shown; the values stay and the
    // next painting shows them.
    if (window.Get() == nullptr) {
      state_.MarkDirty(dirty);
      return;
    }
    for (const Rect& rect : changed) {
      ::BitBlt(window.Get(), rect.left, rect.top, rect.Width(), rect.Height(), frame_.Dc(),
               rect.left, rect.top, SRCCOPY);
    }
  }
  ::GdiFlush();
  lastPresent_ = clock_.TickCount();
  state_.Presented(frame.serial);
}

CloseReason GdiWindow::RunModal(const std::function<void()>& startWorker) {
  startWorker_ = startWorker;
  reason_.reset();
  gConsoleCloseTarget = nullptr;
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  const INT_PTR result =
      ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(LAUNCHER_RESOURCE_TEMPLATE),
                        nullptr, &DialogProcedure, reinterpret_cast<LPARAM>(this));
  gConsoleCloseTarget = nullptr;
  // The window is gone: nothing is posted to its handle any more.
  state_.SetWake(nullptr);
  window_ = nullptr;
  if (result == -1 || !reason_) {
    // The dialog could not be made: nothing was shown; the run stops as after
    // the window system's close.
    busy_.RequestStop();
    state_.Stop();
    return reason_.value_or(CloseReason::kSystemClose);
  }
  return *reason_;
}

std::unique_ptr<LauncherWindow::Impl> MakePlatformWindow(BusySection& busy, Clock& clock,
                                                         WindowState& state) {
  return std::make_unique<GdiWindow>(busy, clock, state);
}

}  // namespace launcher::ui
