// Painting the GDI window: the skin, the status lines and the bars composed
// in a memory surface and copied onto the window.
#include "ui/gdi/gdi_window.h"

namespace launcher::ui {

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

}  // namespace launcher::ui
