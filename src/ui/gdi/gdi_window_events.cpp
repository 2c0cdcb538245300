// The GDI window's modal run: the dialog's messages, the pace of its frames,
// the console's close events and the ways the window closes.
#include <atomic>

#include "ui/gdi/gdi_window.h"
#include "ui/gdi/resource_ids.h"

namespace launcher::ui {

namespace {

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

}  // namespace launcher::ui
