// The string table: the 200 numbered messages of "stringtab.txt".
#include "support/string_table.h"

#include <cstdint>
#include <cstdio>

#include "platform/file_ops.h"

namespace launcher {

namespace {

// A piece is read up to and including the next line feed, at most this many units.
constexpr std::size_t kMaxPieceUnits = 399;

// Space and the units tab through carriage return (tab, line feed, vertical tab, form feed,
// carriage return) count as white space.
bool IsWideSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The integer at the start of a piece: leading white space, an optional sign,
// decimal digits; no digits give 0. Far-out values saturate.
std::int64_t LeadingNumber(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsWideSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    // Once the value reaches 10^12, later digits are still read but ignored, so it cannot
    // overflow. For example, fourteen nines stop at 9999999999999, which is far outside 0..199.
    if (value < 1'000'000'000'000) {
      value = value * 10 + (text[i] - u'0');
    }
  }
  return negative ? -value : value;
}

}  // namespace

// Only these four messages have texts of their own. Every other message gives an empty view, so
// its entry stays empty when the file lacks it.
std::u16string_view BuiltInText(Message message) {
  switch (message) {
    case Message::kCannotWrite:
      return u"Cannot write to the game folder: the disk is full or the folder is read-only";
    case Message::kDeleteFailed:
      return u"Could not delete %s";
    case Message::kServerFailed:
      return u"The update server %s failed; trying the next one:";
    case Message::kServerServes:
      return u"The update comes from the update server %s";
    default:
      return {};
  }
}

const std::u16string& StringTable::Entry(Message message) const {
  const std::u16string& text = Entry(EntryOf(message));
  if (!text.empty()) {
    return text;
  }
  // The fallback table is built once, on first use. Each slot holds BuiltInText of the Message
  // whose value is that slot's number.
  static const std::array<std::u16string, kEntries> builtIn = [] {
    std::array<std::u16string, kEntries> texts{};
    for (int entry = 0; entry < kEntries; ++entry) {
      texts[static_cast<std::size_t>(entry)] = BuiltInText(static_cast<Message>(entry));
    }
    return texts;
  }();
  const int entry = EntryOf(message);
  // For an entry outside the table, `text` is the shared empty string that Entry(int) returns.
  return entry >= 0 && entry < kEntries ? builtIn[static_cast<std::size_t>(entry)] : text;
}

void StringTable::LoadStringTable(std::u16string_view path) {
  // The file is opened in binary mode so that the two-byte units pass through untranslated.
  const UniqueFile file = platform::OpenFile(path, "rb");
  if (!file) {
    return;
  }
  auto readUnit = [&file](char16_t& unit) {
    unsigned char bytes[2];
    if (std::fread(bytes, 1, 2, file.get()) != 2) {
      return false;
    }
    // The units are little-endian, low byte first. For example, the bytes 0x41 0x00 give u'A'.
    unit = static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
    return true;
  };
  char16_t unit = 0;
  // The first unit is dropped without being checked. A file shorter than two bytes fills nothing.
  if (!readUnit(unit)) {
    return;  // the byte-order mark, discarded unseen
  }
  std::u16string piece;
  while (readUnit(unit)) {
    piece.push_back(unit);
    // A line longer than kMaxPieceUnits is cut. Its continuation becomes a piece of its own and is
    // parsed as if it were a "<number> <text>" line.
    if (unit == u'\n' || piece.size() == kMaxPieceUnits) {
      TakePiece(std::move(piece));
      piece.clear();
    }
  }
  // This handles a last line that has no line feed.
  if (!piece.empty()) {
    TakePiece(std::move(piece));
  }
}

void StringTable::TakePiece(std::u16string piece) {
  // Trailing carriage returns and line feeds are stripped, but one unit is always kept.
  while (piece.size() > 1 && (piece.back() == u'\r' || piece.back() == u'\n')) {
    piece.pop_back();
  }
  // A piece with no space is ignored, even a bare "5".
  const auto space = piece.find(u' ');
  if (space == std::u16string::npos) {
    return;
  }
  // The number is read from the start of the piece, and the text is everything after the first
  // space. For "12 Hello", entry 12 becomes "Hello". For " 7 x", the space at index 0 is the first
  // space, so entry 7 becomes "7 x". For "abc def", the number is 0.
  const std::int64_t number = LeadingNumber(piece);
  if (number < 0 || number >= kEntries) {
    return;  // outside the table: skipped
  }
  // A later line with the same number replaces an earlier one.
  entries_[static_cast<std::size_t>(number)] = piece.substr(space + 1);
}

const std::u16string& StringTable::Entry(int number) const {
  // The empty string is static, so the returned reference stays valid.
  static const std::u16string kEmpty;
  if (number < 0 || number >= kEntries) {
    return kEmpty;
  }
  return entries_[static_cast<std::size_t>(number)];
}

void StringTable::SetEntry(int number, std::u16string_view text) {
  // A number outside 0..199 is ignored.
  if (number >= 0 && number < kEntries) {
    entries_[static_cast<std::size_t>(number)] = std::u16string(text);
  }
}

}  // namespace launcher
