#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/messages.h"

// The string table: the 200 numbered messages of "stringtab.txt".
namespace launcher {

// The 200 numbered messages of "stringtab.txt". Every text that the user reads
// or that a log records is one of them; the program holds no message text.
class StringTable {
 public:
  static constexpr int kEntries = 200;

  // Fills the table from a UTF-16LE file whose lines read "<number> <text>".
  // Always succeeds: a missing file leaves every entry empty.
  void LoadStringTable(std::u16string_view path);

  // Entry `number`; an empty text for a number outside 0..199.
  const std::u16string& Entry(int number) const;
  // The entry of a message; a message the file does not give (one that older
  // tables lack) has a text of the program's own.
  const std::u16string& Entry(Message message) const;
  void SetEntry(int number, std::u16string_view text);

 private:
  void TakePiece(std::u16string piece);

  std::array<std::u16string, kEntries> entries_{};
};

}  // namespace launcher
