// The conversions between the program's UTF-16 text and the bytes outside it.
#include "text/text.h"

#include <utf8cpp/utf8.h>

#include <iterator>

namespace launcher {

std::u16string Utf8ToUtf16(std::string_view utf8) {
  // Only the text before the first NUL byte is converted.
  const auto nul = utf8.find('\0');
  if (nul != std::string_view::npos) {
    utf8 = utf8.substr(0, nul);
  }
  std::string valid;
  valid.reserve(utf8.size());
  // Each invalid or truncated sequence is written as U+FFFD, so the unchecked conversion below
  // only sees valid UTF-8.
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid));
  std::u16string out;
  out.reserve(valid.size());
  utf8::unchecked::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  auto append = [&out](char32_t cp) { utf8::unchecked::append(cp, std::back_inserter(out)); };
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    // A high surrogate followed by a low one forms one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      append(cp);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append(0xFFFD);
    } else {
      append(unit);
    }
  }
  return out;
}

std::u16string Widen(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Going through unsigned char maps bytes 0x80..0xFF to U+0080..U+00FF instead of
    // sign-extending them.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string ToUtf16LeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    // The low byte is written first, then the high byte.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

}  // namespace launcher
