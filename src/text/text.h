#pragma once

#include <string>
#include <string_view>

// The conversions between the program's UTF-16 text and the bytes outside it.
namespace launcher {

// All program text is UTF-16; these are the conversions at the boundaries
// (file names, display, network, narrow files).

// UTF-8 to UTF-16 as the reference platform's conversion behaves: the input is
// taken up to its first NUL byte, and every invalid or truncated sequence becomes
// one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Widens ASCII (or Latin-1) bytes one unit per byte.
std::u16string Widen(std::string_view bytes);

// Little-endian bytes of UTF-16 text, as the logs and tables store it.
std::string ToUtf16LeBytes(std::u16string_view text);

}  // namespace launcher
