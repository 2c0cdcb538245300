#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

// Owners of the GDI objects the window draws with: objects, icons, drawing
// contexts and memory drawing surfaces.
namespace launcher::ui {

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
Surface PixelSurface(std::int32_t width, std::int32_t height);
// A bitmap (a skin file, a resource) as a surface of its own size.
Surface BitmapSurface(UniqueBitmap bitmap);
// The program's bitmap resource `id` as a surface.
Surface ResourceSurface(int id);

}  // namespace launcher::ui
