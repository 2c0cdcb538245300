#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ui/layout.h"

// Helpers for tests that need a display: a private Xvfb server (and, where a
// test needs one, a window manager), screenshots and synthetic input.
namespace launcher::testing {

// An Xvfb server of its own, 1024 x 768 x 24 with a black root, on a free
// display number; $DISPLAY points at it for the object's lifetime.
class VirtualDisplay {
 public:
  enum class WindowManager { kNone, kOpenbox };
  explicit VirtualDisplay(WindowManager manager = WindowManager::kNone);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  const std::string& Error() const { return error_; }

 private:
  bool StartServer();
  bool StartServerOn(int number);
  bool StartWindowManager();

  bool ok_ = false;
  std::string name_;
  std::string error_;
  std::optional<std::string> previousDisplay_;
  pid_t server_ = -1;
  pid_t manager_ = -1;
  std::filesystem::path home_;
};

// Pixels of a screen area, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<ui::Colour> pixels;
  ui::Colour At(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// A connection of the test's own to the display in $DISPLAY.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool Ok() const { return display_ != nullptr; }
  void* Display() const { return display_; }

  // What the screen shows in the rectangle (root coordinates).
  Image Screenshot(int x, int y, int width, int height) const;
  // The window's top-left corner on the screen.
  std::optional<ui::Rect> ScreenRect(unsigned long window) const;
  // The bounding shape as the server holds it.
  std::vector<ui::Rect> ShapeRectangles(unsigned long window) const;
  bool Viewable(unsigned long window) const;
  // ICCCM WM_STATE: 1 normal, 3 iconic; none when unset.
  std::optional<long> WmState(unsigned long window) const;
  std::optional<unsigned long> ActiveWindow() const;
  unsigned long FocusWindow() const;
  std::string ClassInstance(unsigned long window) const;
  std::string ClassName(unsigned long window) const;
  std::string Title(unsigned long window) const;
  unsigned long AtomNamed(const char* name) const;
  std::vector<unsigned long> CardinalProperty(unsigned long window, const char* name) const;
  // Mapped top-level windows (root children) from bottom to top.
  std::vector<unsigned long> StackingOrder() const;
  // The root child that holds `window` (itself, or its window manager frame).
  unsigned long TopLevelOf(unsigned long window) const;

  // Input through XTEST, as a user would give it.
  void MovePointer(int x, int y);
  void ButtonDown(unsigned button = 1);
  void ButtonUp(unsigned button = 1);
  void Key(const char* keysymName);
  // The window system's close command (WM_DELETE_WINDOW).
  void SendDeleteWindow(unsigned long window);
  void Iconify(unsigned long window);
  // A plain top-level window of the given class and title, mapped.
  unsigned long CreateWindow(const std::string& windowClass, const std::string& title, int x, int y,
                             int width, int height);
  void DestroyWindow(unsigned long window);
  void Sync() const;

 private:
  void* display_ = nullptr;
};

// Waits up to `timeout` for `condition`, checking every 10 ms.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    struct timespec pause {
      0, 10'000'000
    };
    nanosleep(&pause, nullptr);
  }
  return true;
}

// From now on an X error (a window that went away while it was looked at) is
// reported on the error stream and ignored instead of ending the process.
void IgnoreXErrors();

// Writes what the screen shows of `window`, with its shape as alpha, as a PAM
// (RGB_ALPHA) file. False when the window is gone or the file not written.
bool WriteWindowPam(const XClient& x, unsigned long window, const std::string& path);

// A 24-bit (or 32- or 8-bit) uncompressed BMP of the picture, top row first.
std::string EncodeBmp(const Image& picture, int bitsPerPixel = 24);

}  // namespace launcher::testing
