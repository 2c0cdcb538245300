#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/layout.h"
#include "ui/sdl_handles.h"

// The status font: found through fontconfig and drawn with SDL_ttf.
namespace launcher::ui {

// A font file as fontconfig chose it.
struct FontFile {
  std::string path;
  int index = 0;  // face inside a collection
  std::string family;
};

// Asks fontconfig for `family` in the given language (for example "宋体" and
// "zh-cn"). When the best match cannot show that language, an installed font
// that can is taken instead. None when fontconfig finds no font at all.
std::optional<FontFile> ResolveFont(const std::string& family, const std::string& language);

// The font of one status line: opened at the largest size whose line height fits
// `cellHeight` pixels. Draws one line of text into a surface.
class StatusFont {
 public:
  static std::unique_ptr<StatusFont> Open(const FontFile& file, int cellHeight);

  // Draws `text` (after the mnemonic rule) left-aligned at the top of `rect`,
  // clipped to it, with a transparent background. Returns false when the text
  // could not be rendered (nothing is drawn then).
  bool DrawLine(SDL_Surface* target, const Rect& rect, std::u16string_view text,
                Colour colour) const;

  // Width in pixels of `text` as DrawLine would draw it.
  int TextWidth(std::u16string_view text) const;
  int LineHeight() const;
  const FontFile& File() const { return file_; }

 private:
  StatusFont(FontFile file, UniqueFont font) : file_(std::move(file)), font_(std::move(font)) {}
  FontFile file_;
  UniqueFont font_;
};

}  // namespace launcher::ui
