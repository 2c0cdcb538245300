#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher {

// The launcher's small state files ("version.sw", "newver.sw", "pid.sw",
// "Listver.sw", "ustate.sw") are ASCII text: read with a decimal-integer scan,
// written as a text-mode stream of the reference platform writes them (every
// line feed becomes CR LF on disk). Every write goes to a temporary file beside
// the target that is flushed and renamed into place, so a crash never leaves a
// half-written state file.

struct NumberFile {
  bool opened = false;                // the file could be opened for reading
  std::optional<std::int32_t> value;  // its leading number, when it has one
};

// Opens `path` and scans one number from its start.
NumberFile ReadNumberFile(std::u16string_view path);

// Writes `value` as "%d\n" in text mode, so "<value>\r\n" on disk.
bool WriteNumberFile(std::u16string_view path, std::int32_t value);

// The update state of an unfinished incremental update.
struct UpdateState {
  std::int32_t targetVersion = 0;
  std::int32_t entriesFinished = 0;
  std::int32_t resumeOffset = 0;
  std::int32_t fileSize = 0;
};

// Nothing when the file does not open; a field whose scan fails, and every
// field after it, is 0.
std::optional<UpdateState> ReadUpdateState(std::u16string_view path);

// One line "%d %d %d %d\r\n" through a text-mode stream: the line ends in
// CR CR LF on disk.
bool WriteUpdateState(std::u16string_view path, const UpdateState& state);

}  // namespace launcher
