#pragma once

#include <string_view>

// The text form of a packed file's MD5 digest, as the lists, the transfer
// indexes and the delta names carry it.
namespace launcher {

// Whether `text` is a digest text: 32 lower-case hexadecimal digits.
bool IsDigestText(std::string_view text);

}  // namespace launcher
