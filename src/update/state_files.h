// The launcher's small state files and their writers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The launcher's small state files ("version.sw", "newver.sw", "pid.sw",
// "Listver.sw", "ustate.sw") are ASCII text: read with a decimal-integer scan,
// written as a text-mode stream of the reference platform writes them (every
// line feed becomes CR LF on disk). A write never leaves a half-written file.

struct NumberFile {
  bool opened = false;                // the file could be opened for reading
  std::optional<std::int32_t> value;  // its leading number, when it has one
};

// Opens `path` and scans one number from its start.
NumberFile ReadNumberFile(std::u16string_view path);

// Writes `value` as "%d\n" in text mode, so "<value>\r\n" on disk, through a
// temporary file that is flushed and renamed into place. False when it could
// not be written; the file then stays as it was.
[[nodiscard]] bool WriteNumberFile(std::u16string_view path, std::int32_t value);

// The state of an unfinished incremental update.
struct UpdateState {
  std::int32_t targetVersion = 0;    // the version the update installs
  std::int32_t entriesFinished = 0;  // list entries the download pass finished
  std::int32_t resumeOffset = 0;     // bytes of the current packed file in the scratch file
  std::int32_t fileSize = 0;         // that file's size, as its transfer announced it

  bool operator==(const UpdateState&) const = default;
};

// "%d %d %d %d\r\n" through a text-mode stream: the line ends in CR CR LF.
std::string UpdateStateLine(const UpdateState& state);

// Numbers separated by single blanks, as the state files hold them.
std::string NumbersText(std::initializer_list<std::int32_t> numbers);

// The decimal numbers at the start of a small state file, at most `count`,
// in order: the first scan that fails ends them. Nothing when the file does
// not open.
std::optional<std::vector<std::int32_t>> ReadStateNumbers(std::u16string_view path,
                                                          std::size_t count);

// Nothing when the file does not open; a field whose scan fails, and every
// field after it, is 0.
std::optional<UpdateState> ReadUpdateState(std::u16string_view path);

// "ustate.sw", and its only writer. It is rewritten at every progress report
// of a transfer (thousands of times for a large file), so each write goes into
// a spare file beside it whose name is then exchanged with the state file's:
// a reader and a crash always find one whole line.
class UpdateStateFile {
 public:
  explicit UpdateStateFile(std::u16string path);

  const std::u16string& Path() const { return path_; }
  // The spare beside the state file.
  static std::u16string SparePath(std::u16string_view path);

  std::optional<UpdateState> Read() const { return ReadUpdateState(path_); }
  // False when it could not be written; the file then keeps its last line.
  [[nodiscard]] bool Write(const UpdateState& state);
  // Removes the state file and its spare.
  void Delete();

 private:
  std::u16string path_;
  std::u16string sparePath_;
};

}  // namespace launcher
