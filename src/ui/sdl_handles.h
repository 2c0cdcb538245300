#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <memory>

// Owners of SDL's objects: surfaces, windows, fonts and the libraries' use.
namespace launcher::ui {

struct SurfaceFreer {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using UniqueSurface = std::unique_ptr<SDL_Surface, SurfaceFreer>;

struct WindowDestroyer {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<SDL_Window, WindowDestroyer>;

struct FontCloser {
  void operator()(TTF_Font* font) const { TTF_CloseFont(font); }
};
using UniqueFont = std::unique_ptr<TTF_Font, FontCloser>;

// Holds SDL's video subsystem for the object's lifetime (SDL counts users).
class SdlVideo {
 public:
  SdlVideo() : ok_(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) {}
  ~SdlVideo() {
    if (ok_) {
      SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    }
  }
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

// Holds SDL_ttf for the object's lifetime (SDL_ttf counts users).
class TtfLibrary {
 public:
  TtfLibrary() : ok_(TTF_Init() == 0) {}
  ~TtfLibrary() {
    if (ok_) {
      TTF_Quit();
    }
  }
  TtfLibrary(const TtfLibrary&) = delete;
  TtfLibrary& operator=(const TtfLibrary&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace launcher::ui
