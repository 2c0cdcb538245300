// The launcher's small state files and their writers.
#include "update/state_files.h"

#include <string>

#include "platform/file.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "support/line_readers.h"

namespace launcher {

namespace {

// State files are tiny; more than this is not one of ours.
constexpr std::size_t kMaxStateFileBytes = 4096;

// Gives nothing only when the file cannot be opened; a failed read yields an empty string, so the
// caller still treats the file as opened but finds no number in it.
std::optional<std::string> ReadSmallFile(std::u16string_view path) {
  platform::File file = platform::File::OpenRegularForReading(path);
  if (!file.IsOpen()) {
    return std::nullopt;
  }
  // The buffer is sized to the cap and then cut to the bytes actually read, so anything past the
  // first 4096 bytes is never looked at.
  std::string bytes(kMaxStateFileBytes, '\0');
  const auto got = file.ReadFull(bytes.data(), bytes.size());
  bytes.resize(got.value_or(0));
  return bytes;
}

}  // namespace

NumberFile ReadNumberFile(std::u16string_view path) {
  NumberFile result;
  const auto bytes = ReadSmallFile(path);
  if (!bytes) {
    return result;
  }
  // Set even when no number scans, so a caller can tell an empty or garbled file from a missing
  // one.
  result.opened = true;
  result.value = ScanDecimal(*bytes);
  return result;
}

bool WriteNumberFile(std::u16string_view path, std::int32_t value) {
  return platform::WriteFileAtomically(path, TextModeBytes(std::to_string(value) + "\n"));
}

// The blank goes only before numbers after the first: {3, 0, 12, 7} gives "3 0 12 7", and an empty
// list gives "".
std::string NumbersText(std::initializer_list<std::int32_t> numbers) {
  std::string text;
  for (const std::int32_t number : numbers) {
    text += (text.empty() ? "" : " ") + std::to_string(number);
  }
  return text;
}

std::string UpdateStateLine(const UpdateState& state) {
  return TextModeBytes(NumbersText({state.targetVersion, state.entriesFinished, state.resumeOffset,
                                    state.fileSize}) +
                       "\r\n");
}

std::optional<std::vector<std::int32_t>> ReadStateNumbers(std::u16string_view path,
                                                          std::size_t count) {
  const auto bytes = ReadSmallFile(path);
  if (!bytes) {
    return std::nullopt;
  }
  std::vector<std::int32_t> numbers;
  std::string_view rest = *bytes;
  // Each scan starts where the previous one stopped; the loop ends at `count` numbers or at the
  // first failed scan, so text "7 3 x 5" yields {7, 3}.
  while (numbers.size() < count) {
    std::size_t consumed = 0;
    const auto value = ScanDecimal(rest, &consumed);
    if (!value) {
      break;
    }
    numbers.push_back(*value);
    rest.remove_prefix(consumed);
  }
  return numbers;
}

std::optional<UpdateState> ReadUpdateState(std::u16string_view path) {
  const auto numbers = ReadStateNumbers(path, 4);
  if (!numbers) {
    return std::nullopt;
  }
  UpdateState state;
  std::int32_t* const fields[] = {&state.targetVersion, &state.entriesFinished, &state.resumeOffset,
                                  &state.fileSize};
  // Only scanned fields are assigned; with two numbers, resumeOffset and fileSize keep their
  // default 0.
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    *fields[i] = (*numbers)[i];
  }
  return state;
}

// sparePath_ is built from path_, not from the moved-from parameter; this relies on path_ being
// declared before sparePath_.
UpdateStateFile::UpdateStateFile(std::u16string path)
    : path_(std::move(path)), sparePath_(SparePath(path_)) {}

std::u16string UpdateStateFile::SparePath(std::u16string_view path) {
  return std::u16string(path) + u".new";
}

bool UpdateStateFile::Write(const UpdateState& state) {
  return platform::RewriteThroughSpare(path_, sparePath_, UpdateStateLine(state));
}

// The spare is removed too, so no line is left beside a deleted state file.
void UpdateStateFile::Delete() {
  DeleteFileForced(path_);
  DeleteFileForced(sparePath_);
}

}  // namespace launcher
