#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The list-path encoding: each component as the Base64 variant, expanded and
// checked by the decoder.
namespace launcher {

// How a list path came out of DecodeListPath.
enum class ListPathStatus {
  kOk,
  // The expanded path or one of its encoded runs does not fit the decoder's
  // limits (351 bytes expanded, 399 characters a run); nothing was decoded.
  kTooLong,
  // It decodes, but into something that must never be touched: an empty, "."
  // or ".." component, a separator or NUL inside a component, or an absolute
  // path, or an empty one. A list holding such a path is refused as a whole.
  kUnsafe,
};

// The signed lists store each path component as the Base64 variant
// (A-Z a-z 0-9 + -, "=" padding) of its UTF-8 bytes. A path beginning with "/"
// is a full path below the patcher directory and sets the remembered directory;
// a bare name lives in the remembered directory, which is carried from line to
// line, across passes and across lists.
class ListPathDecoder {
 public:
  static constexpr std::size_t kExpandedCapacity = 352;  // bytes, NUL included
  static constexpr std::size_t kRunCapacity = 400;       // characters, NUL included

  ListPathDecoder() = default;

  // The 256-entry decoding table: an alphabet character's value, 0 for "=",
  // 255 for every other byte.
  static const std::array<std::uint8_t, 256>& DecodingTable();

  // Groups of four characters into three bytes each, most significant first.
  // An incomplete last group is ignored.
  static std::string Base64VariantDecode(std::string_view text);

  // The encoding of `bytes` as patch-publish writes it (padded with "=").
  static std::string Base64VariantEncode(std::string_view bytes);

  // In place: "/a/b" becomes "./a/b" and sets the remembered directory to
  // "./a/"; a bare name gets the remembered directory in front. False, with
  // nothing changed, when the result would not fit its buffer.
  [[nodiscard]] bool ExpandListPath(std::string& path);

  // Expands `encoded` in place (it then holds the expanded, still encoded path,
  // from which download URLs are built) and decodes it into `wideOut`.
  [[nodiscard]] ListPathStatus DecodeListPath(std::string& encoded, std::u16string& wideOut);

  // The decoded last component of the path DecodeListPath decoded last: the
  // file name the launcher shows on its second status line. Empty when that
  // path ended in a separator or its name decoded to nothing.
  const std::u16string& FileName() const { return fileName_; }

  const std::string& RememberedDirectory() const { return rememberedDirectory_; }
  void SetRememberedDirectory(std::string directory) {
    rememberedDirectory_ = std::move(directory);
  }

 private:
  std::string rememberedDirectory_;
  std::u16string fileName_;
};

}  // namespace launcher
