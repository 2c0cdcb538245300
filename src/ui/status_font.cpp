// The status font: found through fontconfig and drawn with SDL_ttf.
#include "ui/status_font.h"

#include <fontconfig/fontconfig.h>

#include "text/text.h"
#include "ui/mnemonic.h"

namespace launcher::ui {

namespace {

struct PatternFreer {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using UniquePattern = std::unique_ptr<FcPattern, PatternFreer>;

struct LangSetFreer {
  void operator()(FcLangSet* set) const { FcLangSetDestroy(set); }
};
using UniqueLangSet = std::unique_ptr<FcLangSet, LangSetFreer>;

const FcChar8* AsFc(const std::string& text) {
  return reinterpret_cast<const FcChar8*>(text.c_str());
}

// Leaves the family out when it is empty, so fontconfig chooses by language alone. It asks for
// scalable fonts only and applies the configuration's and the default substitutions before
// matching. Null when the pattern cannot be made, substitution fails or nothing matches.
UniquePattern Match(const std::string& family, const std::string& language) {
  UniquePattern pattern(FcPatternCreate());
  if (!pattern) {
    return nullptr;
  }
  if (!family.empty()) {
    FcPatternAddString(pattern.get(), FC_FAMILY, AsFc(family));
  }
  UniqueLangSet languages(FcLangSetCreate());
  if (languages && !language.empty()) {
    FcLangSetAdd(languages.get(), AsFc(language));
    FcPatternAddLangSet(pattern.get(), FC_LANG, languages.get());
  }
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  if (FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern) == FcFalse) {
    return nullptr;
  }
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  return UniquePattern(FcFontMatch(nullptr, pattern.get(), &result));
}

// True only for an exact FcLangEqual: a font that lists the language for another territory counts
// as unable to show it, and so does a font without FC_LANG.
bool Supports(FcPattern* font, const std::string& language) {
  FcLangSet* languages = nullptr;  // owned by the pattern
  if (FcPatternGetLangSet(font, FC_LANG, 0, &languages) != FcResultMatch) {
    return false;
  }
  return FcLangSetHasLang(languages, AsFc(language)) == FcLangEqual;
}

// A pattern without a file path gives none; index and family stay 0 and empty when the pattern
// lacks them. The strings are copied out before the pattern is freed.
std::optional<FontFile> Describe(FcPattern* font) {
  FcChar8* path = nullptr;  // owned by the pattern
  if (FcPatternGetString(font, FC_FILE, 0, &path) != FcResultMatch || path == nullptr) {
    return std::nullopt;
  }
  FontFile file;
  file.path = reinterpret_cast<const char*>(path);
  int index = 0;
  if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch) {
    file.index = index;
  }
  FcChar8* family = nullptr;
  if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
    file.family = reinterpret_cast<const char*>(family);
  }
  return file;
}

// At most this many UTF-16 units are laid out: a 140-pixel line holds far fewer,
// and a huge text must not make a huge surface.
constexpr std::size_t kMaxDrawnUnits = 512;

SDL_Rect ToSdl(const Rect& rect) {
  return SDL_Rect{rect.left, rect.top, rect.Width(), rect.Height()};
}

}  // namespace

// Three answers in order: the best match when it covers the language or no language was asked;
// else a match on the language alone that covers it; else the first match anyway, since a font
// unable to show the language beats none.
std::optional<FontFile> ResolveFont(const std::string& family, const std::string& language) {
  if (FcInit() == FcFalse) {
    return std::nullopt;
  }
  UniquePattern best = Match(family, language);
  if (best && (language.empty() || Supports(best.get(), language))) {
    return Describe(best.get());
  }
  if (!language.empty()) {
    if (UniquePattern any = Match(std::string(), language); any && Supports(any.get(), language)) {
      return Describe(any.get());
    }
  }
  return best ? Describe(best.get()) : std::nullopt;
}

std::unique_ptr<StatusFont> StatusFont::Open(const FontFile& file, int cellHeight) {
  // Walks sizes down from cellHeight and keeps the first whose line height fits: for cellHeight
  // 12, with heights 14, 13 and 12 at sizes 12, 11 and 10, size 10 is kept. Size 4 is kept even
  // when too tall, and a cellHeight below 4 gives null.
  for (int size = cellHeight; size >= 4; --size) {
    UniqueFont font(TTF_OpenFontIndex(file.path.c_str(), size, file.index));
    if (!font) {
      return nullptr;
    }
    if (TTF_FontHeight(font.get()) <= cellHeight || size == 4) {
      TTF_SetFontHinting(font.get(), TTF_HINTING_MONO);
      return std::unique_ptr<StatusFont>(new StatusFont(file, std::move(font)));
    }
  }
  return nullptr;
}

int StatusFont::LineHeight() const {
  return TTF_FontHeight(font_.get());
}

int StatusFont::TextWidth(std::u16string_view text) const {
  // Cut and prepared exactly as DrawLine does, so the width matches the drawing; an empty line or
  // a failed measure gives 0.
  const DisplayLine line = PrepareDisplayLine(text.substr(0, kMaxDrawnUnits));
  int width = 0;
  int height = 0;
  const std::string utf8 = Utf16ToUtf8(line.text);
  if (utf8.empty() || TTF_SizeUTF8(font_.get(), utf8.c_str(), &width, &height) != 0) {
    return 0;
  }
  return width;
}

bool StatusFont::DrawLine(SDL_Surface* target, const Rect& rect, std::u16string_view text,
                          Colour colour) const {
  const DisplayLine line = PrepareDisplayLine(text.substr(0, kMaxDrawnUnits));
  if (line.text.empty()) {
    return true;
  }
  const std::string utf8 = Utf16ToUtf8(line.text);
  const SDL_Color sdlColour{colour.red, colour.green, colour.blue, 255};
  // Crisp, one-colour glyphs, as the system's standard drawing of this small
  // font; the background stays transparent through the colour key.
  UniqueSurface rendered(TTF_RenderUTF8_Solid(font_.get(), utf8.c_str(), sdlColour));
  if (!rendered) {
    return false;
  }
  // The caller's clip rectangle is restored at the end, so clipping to rect only bounds this
  // line's glyphs and underlines.
  SDL_Rect clip = ToSdl(rect);
  SDL_Rect previousClip;
  SDL_GetClipRect(target, &previousClip);
  SDL_SetClipRect(target, &clip);
  SDL_Rect destination{rect.left, rect.top, rendered->w, rendered->h};
  // Underlines are still drawn when the blit fails; only the blit's result is returned.
  const bool drawn = SDL_BlitSurface(rendered.get(), nullptr, target, &destination) == 0;

  // Underline each mnemonic character, one pixel below the baseline.
  const std::uint32_t pixel = SDL_MapRGB(target->format, colour.red, colour.green, colour.blue);
  const int underlineY = rect.top + TTF_FontAscent(font_.get()) + 1;
  for (const std::size_t index : line.underlined) {
    std::size_t end = index + 1;
    // A high surrogate followed by another unit widens the span to two units, so the measured text
    // ends on a whole character.
    if (end < line.text.size() && line.text[index] >= 0xD800 && line.text[index] < 0xDC00) {
      ++end;  // both halves of a surrogate pair
    }
    int start = 0;
    int stop = 0;
    int ignored = 0;
    // The underline runs from the width of the text before the character to the width through it:
    // index 2 of "Open" spans from the width of "Op" to that of "Ope". A failed measure skips only
    // that underline.
    const std::string before = Utf16ToUtf8(std::u16string_view(line.text).substr(0, index));
    const std::string through = Utf16ToUtf8(std::u16string_view(line.text).substr(0, end));
    if ((!before.empty() && TTF_SizeUTF8(font_.get(), before.c_str(), &start, &ignored) != 0) ||
        TTF_SizeUTF8(font_.get(), through.c_str(), &stop, &ignored) != 0) {
      continue;
    }
    SDL_Rect underline{rect.left + start, underlineY, stop - start, 1};
    SDL_FillRect(target, &underline, pixel);
  }
  SDL_SetClipRect(target, &previousClip);
  return drawn;
}

}  // namespace launcher::ui
