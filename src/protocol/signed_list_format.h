#pragma once

#include <cstddef>
#include <string_view>

// The layout of a signed list, which the launcher reads and patch-publish
// writes: body lines ("#" first: a comment), the marker line, then the RSA
// signature over the body in standard Base64.
namespace launcher {

// The first 33 characters of the line that ends the body of a signed list.
inline constexpr std::string_view kSignatureMarker = "-----BEGIN SORVANE SIGNATURE-----";
// The whole marker line as a text-mode read delivers it.
inline constexpr std::string_view kSignatureMarkerLine = "-----BEGIN SORVANE SIGNATURE-----\n";

// The longest line a launcher reads as one (a longer one is read as several).
inline constexpr std::size_t kMaxListLine = 399;

}  // namespace launcher
