#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_file.h"

// Text read and written as the reference platform's C library does: line
// pieces, text-mode bytes and the scanf conversions.
namespace launcher {

// Reads a UTF-16LE file in pieces the way the wide line reader of the C library
// does on a binary stream: a piece runs up to and including the next line feed,
// or stops after `maxUnits` units. Carriage returns are kept.
class WideLineReader {
 public:
  explicit WideLineReader(std::u16string_view path, std::size_t maxUnits = 399);

  bool IsOpen() const { return file_ != nullptr; }
  // One 16-bit unit, for the byte-order mark that precedes the lines.
  std::optional<char16_t> ReadUnit();
  // The next piece, or nothing at the end of the file.
  std::optional<std::u16string> ReadPiece();

 private:
  UniqueFile file_;
  std::size_t maxUnits_;
};

// Reads a byte file as a text-mode stream of the reference platform reads it:
// a carriage return directly before a line feed is dropped, and a line is read
// into a buffer of `capacity` bytes, so a piece holds at most capacity - 1
// bytes and ends after its line feed when one fits.
class TextModeReader {
 public:
  explicit TextModeReader(std::u16string_view path, std::size_t capacity = 400);

  bool IsOpen() const { return file_ != nullptr; }
  // The next piece, or nothing at the end of the file.
  std::optional<std::string> ReadLine();
  // The next byte as the stream gives it, or EOF: what follows the pieces a
  // caller took.
  int Next();
  void Rewind();

 private:
  UniqueFile file_;
  std::size_t capacity_;
  int pending_ = -1;  // a byte read ahead after a carriage return
};

// What a text-mode stream of the reference platform writes for `text`: every
// line feed becomes a carriage return and a line feed.
std::string TextModeBytes(std::string_view text);

// The decimal-integer scan of "%d": leading white space skipped, an optional
// sign, decimal digits. Nothing when no digit follows; values beyond 32 bits
// wrap as the platform's scan does.
std::optional<std::int32_t> ScanDecimal(std::string_view text, std::size_t* consumed = nullptr);
// The same scan for a reader that must not take a wrapped value for the
// number written: nothing also when the digits exceed 2147483647.
std::optional<std::int32_t> ScanDecimalInRange(std::string_view text);

// The first whitespace-separated tokens of a line, as "%s %s" reads them.
struct TwoTokens {
  int count = 0;
  std::string first;
  std::string second;
};
TwoTokens ScanTwoTokens(std::string_view line);

}  // namespace launcher
