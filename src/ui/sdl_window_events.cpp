// The SDL2 window's modal run: its event loop, the pace of its frames and the
// ways it closes.
#include "ui/sdl_window.h"

namespace launcher::ui {

std::optional<CloseReason> SdlWindow::Handle(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      return CloseReason::kSystemClose;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        return CloseReason::kSystemClose;
      }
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
  state_.MarkDirty(kAreaAll);
  DrawPending();
  if (startWorker) {
    startWorker();
  }

  std::optional<CloseReason> reason;
  while (!reason) {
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
      while (!reason && SDL_PollEvent(&event) == 1) {
        reason = Handle(event);
      }
    }
    const WindowState::Requests requests = state_.TakeRequests(false);
    if (requests.close && !reason) {
      reason = CloseReason::kRequested;
    }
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
  state_.Stop();
  return *reason;
}

}  // namespace launcher::ui
