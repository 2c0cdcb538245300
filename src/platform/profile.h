#pragma once

#include <cstdint>
#include <string_view>

// The integer of an INI file's key, read as GetPrivateProfileIntA reads it.
namespace launcher::platform {

// Stands in for GetPrivateProfileIntA: the integer of `key` in `[section]` of an
// INI file. Section and key match without regard to ASCII case, blanks around
// names and values are ignored, and the value's leading decimal integer (with an
// optional sign) is returned: 0 when it starts with no digit. The default comes
// back when the file, the section, the key or a value is missing. The first
// occurrence of a section and of a key in it wins. A value in matching quotes
// is read without them; a file may be UTF-8 (with or without its byte-order
// mark) or UTF-16 with its byte-order mark.
std::int32_t ReadProfileInt(std::string_view section, std::string_view key,
                            std::int32_t defaultValue, std::u16string_view path);

// The same over the text of a file, for callers that already hold it.
std::int32_t ProfileIntFromText(std::string_view text, std::string_view section,
                                std::string_view key, std::int32_t defaultValue);

}  // namespace launcher::platform
