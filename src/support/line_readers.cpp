// Text read and written as the reference platform's C library does: line
// pieces, text-mode bytes and the scanf conversions.
#include "support/line_readers.h"

#include <cstdio>

#include "platform/file_ops.h"

namespace launcher {

namespace {

// Space, and tab through carriage return ('\t', '\n', '\v', '\f', '\r'): the C locale's white
// space, with no locale lookup.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// A limit of 0 becomes 1, so each piece that reads a unit moves the file forward.
WideLineReader::WideLineReader(std::u16string_view path, std::size_t maxUnits)
    : file_(platform::OpenFile(path, "rb")), maxUnits_(maxUnits == 0 ? 1 : maxUnits) {}

std::optional<char16_t> WideLineReader::ReadUnit() {
  if (!file_) {
    return std::nullopt;
  }
  unsigned char bytes[2];
  if (std::fread(bytes, 1, 2, file_.get()) != 2) {
    return std::nullopt;
  }
  // Low byte first (little-endian): the bytes 0x41 0x00 give u'A'. A lone trailing byte fails the
  // two-byte read and is dropped.
  return static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
}

std::optional<std::u16string> WideLineReader::ReadPiece() {
  std::u16string piece;
  while (piece.size() < maxUnits_) {
    const auto unit = ReadUnit();
    if (!unit) {
      break;
    }
    piece.push_back(*unit);
    if (*unit == u'\n') {
      break;
    }
  }
  if (piece.empty()) {
    return std::nullopt;
  }
  return piece;
}

TextModeReader::TextModeReader(std::u16string_view path, std::size_t capacity)
    : file_(platform::OpenFile(path, "rb")), capacity_(capacity < 2 ? 2 : capacity) {}

int TextModeReader::Next() {
  int c = pending_;
  pending_ = -1;
  if (c < 0) {
    c = std::fgetc(file_.get());
  }
  // A carriage return read ahead is looked at again: of "\r\r\n" the stream
  // keeps the first and drops the second.
  if (c != '\r') {
    return c;
  }
  const int after = std::fgetc(file_.get());
  if (after == '\n') {
    return '\n';
  }
  pending_ = after;  // EOF (-1) simply ends the stream later
  return '\r';
}

std::optional<std::string> TextModeReader::ReadLine() {
  if (!file_) {
    return std::nullopt;
  }
  std::string line;
  // One byte is kept for the terminator: with capacity 400 a piece holds at most 399 bytes, and
  // with capacity 2 only one.
  while (line.size() + 1 < capacity_) {
    const int c = Next();
    if (c < 0) {
      break;
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      break;
    }
  }
  if (line.empty()) {
    return std::nullopt;
  }
  return line;
}

void TextModeReader::Rewind() {
  if (file_) {
    std::rewind(file_.get());
    // A byte read ahead belongs to the old position, so it is dropped with it.
    pending_ = -1;
  }
}

std::string TextModeBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 4);
  for (const char c : text) {
    if (c == '\n') {
      // A carriage return is added even where one is already there: "a\r\n" becomes "a\r\r\n",
      // which TextModeReader reads back as "a\r\n".
      bytes.push_back('\r');
    }
    bytes.push_back(c);
  }
  return bytes;
}

namespace {

// The "%d" scan: its value (wrapped beyond 32 bits as the platform's scan
// wraps it), the bytes it took, and whether the digits stayed within
// 2147483647.
struct DecimalScan {
  std::int32_t value = 0;
  std::size_t consumed = 0;
  bool inRange = true;
};

std::optional<DecimalScan> ScanDecimalText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digitsStart = i;
  std::uint32_t value = 0;
  DecimalScan scan;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint32_t digit = static_cast<std::uint32_t>(text[i] - '0');
    // value * 10 + digit stays within 0x7fffffff exactly when value <= (0x7fffffff - digit) / 10:
    // after 214748364, digit 7 passes and 8 fails. Once out of range, the scan stays out, and
    // "-2147483648" counts as out.
    scan.inRange = scan.inRange && value <= (0x7fffffffu - digit) / 10u;
    // Unsigned arithmetic wraps modulo 2^32 instead of overflowing.
    value = value * 10u + digit;
  }
  if (i == digitsStart) {
    return std::nullopt;
  }
  if (negative) {
    // Negated in unsigned form: "-5" gives 2^32 - 5, which the cast turns into -5.
    value = 0u - value;
  }
  scan.value = static_cast<std::int32_t>(value);
  // The count includes the skipped white space and the sign.
  scan.consumed = i;
  return scan;
}

}  // namespace

std::optional<std::int32_t> ScanDecimal(std::string_view text, std::size_t* consumed) {
  const auto scan = ScanDecimalText(text);
  if (!scan) {
    return std::nullopt;
  }
  if (consumed != nullptr) {
    *consumed = scan->consumed;
  }
  return scan->value;
}

std::optional<std::int32_t> ScanDecimalInRange(std::string_view text) {
  const auto scan = ScanDecimalText(text);
  if (!scan || !scan->inRange) {
    return std::nullopt;
  }
  return scan->value;
}

TwoTokens ScanTwoTokens(std::string_view line) {
  TwoTokens tokens;
  std::size_t i = 0;
  // A token is a run of non-space bytes after skipped white space; the loop stops at the first
  // token that is missing, and the tokens not found stay empty.
  for (std::string* target : {&tokens.first, &tokens.second}) {
    while (i < line.size() && IsSpace(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) {
      ++i;
    }
    if (i == start) {
      break;
    }
    *target = std::string(line.substr(start, i - start));
    ++tokens.count;
  }
  return tokens;
}

}  // namespace launcher
