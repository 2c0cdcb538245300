#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/list_path.h"
#include "protocol/signed_list_format.h"
#include "support/line_readers.h"

namespace launcher {

// The body of a signed list (the increment list or the full list), read in
// text mode a line at a time into a 400-byte buffer, so a longer line is read
// as several. Comment lines ("#" first) are skipped; the body ends at the
// marker line or at the end of the file.
class SignedList {
 public:
  enum class Line { kEntry, kMarker, kEnd };

  explicit SignedList(std::u16string_view path) : reader_(path) {}

  bool IsOpen() const { return reader_.IsOpen(); }
  // The next line that is not a comment; an entry's tokens go to `tokens`
  // ("%s %s": fewer than two when the line does not hold them).
  Line Next(TwoTokens& tokens);
  void Rewind() { reader_.Rewind(); }

  // The entries of the body, counted from the start; rewinds afterwards.
  std::int32_t CountEntries();

  // Reads the whole body ahead and tells whether every entry's path decodes
  // into a path inside the tree; rewinds afterwards. Uses a silent copy of
  // `decoder`, whose remembered directory stays as it was.
  bool PathsAreSafe(const ListPathDecoder& decoder);

 private:
  TextModeReader reader_;
};

}  // namespace launcher
