#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// MD5 digests of buffers and files, given as digest text.

struct evp_md_ctx_st;

namespace launcher {

// Receives the share of a digest done, in percent (0 to 100). It may throw
// (a stop request) to end the digest.
using DigestProgress = std::function<void(std::int32_t percent)>;

// One MD5 computation: made, fed, finished, turned into text, released.
class Md5Digest {
 public:
  // Length of the digest text: 32 lower-case hexadecimal digits.
  static constexpr std::size_t kTextLength = 32;

  // Starts the computation. Should the library fail to make its context, the
  // object stays usable but computes nothing: Update and Finish do nothing and
  // the digest stays all zero bytes.
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  void Update(const void* data, std::size_t length);
  // Completes the computation and returns the 16 digest bytes.
  const std::uint8_t* Finish();

  // Writes the digest text (32 digits and a NUL) to `out` when it is not null
  // and `capacity` is above 32; then sets `capacity` to 32 and returns `out`.
  // Otherwise writes nothing and returns null.
  char* HexText(char* out, std::size_t& capacity) const;
  // The digest text as a string.
  std::string HexText() const;

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  std::array<std::uint8_t, 16> digest_{};
};

// The digest text of the file at `path`. Reads in blocks of 8192 bytes and
// reports 0 to `progress` before the first block, the share read so far after
// each block, and 100 at the end. A file that cannot be opened gives the
// digest of empty input and reports nothing; a read error ends the reading
// like the end of the file.
std::string Md5OfFile(std::u16string_view path, const DigestProgress& progress = {});

// The digest text of `count` bytes at `data`. Reports 0, feeds the data in
// blocks of 8192 bytes with the share reported after each block that ends
// before the end of the data, feeds the rest, and reports 100.
std::string Md5OfBuffer(const std::uint8_t* data, std::size_t count,
                        const DigestProgress& progress = {});

}  // namespace launcher
