// Memory drawing surfaces made from pixels, bitmaps and the program's
// resources.
#include "ui/gdi/gdi_handles.h"

namespace launcher::ui {

Surface PixelSurface(std::int32_t width, std::int32_t height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // The negative height makes the bitmap top-down, so row 0 of Bits() is the top row.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // With DIB_RGB_COLORS no context is needed, and the call stores the pixel address in `bits`.
  UniqueBitmap bitmap(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  // On failure an empty Surface is returned, and its Ok() is false.
  if (!bitmap || bits == nullptr) {
    return {};
  }
  return Surface(std::move(bitmap), width, height, bits);
}

Surface BitmapSurface(UniqueBitmap bitmap) {
  BITMAP description{};
  // GetObjectW fills BITMAP with the bitmap's width and height.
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

}  // namespace launcher::ui
