// Reading a signed list's entries once its signature is verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/list_path.h"
#include "support/line_readers.h"

namespace launcher {

class SignatureVerifier;

// One entry of a signed list: a body line that is neither a comment nor the
// marker.
struct ListEntry {
  // The entry's place among the list's entries, from 0.
  std::int32_t index = 0;
  // False for a line without the two tokens of an entry (a blank line): it
  // counts as an entry and does nothing.
  bool wellFormed = false;
  // The first token: "-" for a deletion, or an operation character and the
  // packed digest (increment list), or the packed digest alone (full list).
  std::string first;
  // The expanded, still encoded list path: what the packed file's URL ends in.
  std::string expandedPath;
  // The decoded relative path below the patcher directory.
  std::u16string path;
  // Its decoded last component, for the second status line.
  std::u16string fileName;
  // A later entry names the same file: this one must neither install nor
  // delete it, since the last entry for a path decides what it holds.
  bool superseded = false;

  // An increment list's deletion.
  bool IsDeletion() const { return !first.empty() && first.front() == '-'; }
};

// The body of a signed list (the increment list or the full list), read in
// text mode a line at a time into a 400-byte buffer, so a longer line is read
// as several. Comment lines ("#" first) are skipped; the body ends at the
// marker line or at the end of the file. The list is read again for every
// pass rather than held in memory.
class SignedList {
 public:
  // Verifies the list's signature and reads it through once with `decoder`'s
  // remembered directory: every entry's path must decode into the tree.
  // Nothing when the list does not verify, cannot be opened or holds an
  // unsafe path (a refused list touches nothing).
  static std::optional<SignedList> Open(std::u16string_view path, const SignatureVerifier& verifier,
                                        const ListPathDecoder& decoder);

  std::int32_t EntryCount() const { return entryCount_; }

  // Another reader of the same checked list, for a thread that walks it on
  // its own (the list is not verified again).
  SignedList Copy() const;

  // Starts a pass at the first line, with `decoder`'s remembered directory
  // back where it was when the list was opened, so that every pass decodes
  // each entry to the same path.
  void BeginPass(ListPathDecoder& decoder);
  // The next entry of the pass; nothing at the marker or the end of the file.
  std::optional<ListEntry> Next(ListPathDecoder& decoder);
  // True once a pass found the file no longer as it was when it was checked;
  // the pass then ended early and the run must not count on it.
  bool Broken() const { return broken_; }

 private:
  enum class Line { kEntry, kMarker, kEnd };

  explicit SignedList(std::u16string_view path) : path_(path), reader_(path) {}
  Line NextLine(TwoTokens& tokens);
  // One pass with a copy of the decoder: false at an unsafe path; counts the
  // entries and finds those a later entry supersedes.
  bool Survey(const ListPathDecoder& decoder);

  std::u16string path_;
  TextModeReader reader_;
  std::string startDirectory_;
  std::int32_t entryCount_ = 0;
  std::int32_t nextIndex_ = 0;
  bool broken_ = false;
  std::vector<bool> superseded_;
};

}  // namespace launcher
