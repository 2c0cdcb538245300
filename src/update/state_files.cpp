#include "update/state_files.h"

#include <cstdio>
#include <string>

#include "platform/file_ops.h"
#include "support/line_readers.h"
#include "update/transfer_callbacks.h"

namespace launcher {

namespace {

// State files are tiny; more than this is not one of ours.
constexpr std::size_t kMaxStateFileBytes = 4096;

std::optional<std::string> ReadSmallFile(std::u16string_view path) {
  const UniqueFile file = platform::OpenFile(path, "rb");
  if (!file) {
    return std::nullopt;
  }
  std::string bytes(kMaxStateFileBytes, '\0');
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  bytes.resize(got);
  return bytes;
}

// What a text-mode stream writes for `text`: each LF becomes CR LF.
std::string TextModeBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 4);
  for (const char c : text) {
    if (c == '\n') {
      bytes.push_back('\r');
    }
    bytes.push_back(c);
  }
  return bytes;
}

}  // namespace

NumberFile ReadNumberFile(std::u16string_view path) {
  NumberFile result;
  const auto bytes = ReadSmallFile(path);
  if (!bytes) {
    return result;
  }
  result.opened = true;
  result.value = ScanDecimal(*bytes);
  return result;
}

bool WriteNumberFile(std::u16string_view path, std::int32_t value) {
  return platform::WriteFileAtomically(path, TextModeBytes(std::to_string(value) + "\n"));
}

std::optional<UpdateState> ReadUpdateState(std::u16string_view path) {
  const auto bytes = ReadSmallFile(path);
  if (!bytes) {
    return std::nullopt;
  }
  UpdateState state;
  std::string_view rest = *bytes;
  for (std::int32_t* field :
       {&state.targetVersion, &state.entriesFinished, &state.resumeOffset, &state.fileSize}) {
    std::size_t consumed = 0;
    const auto value = ScanDecimal(rest, &consumed);
    if (!value) {
      break;
    }
    *field = *value;
    rest.remove_prefix(consumed);
  }
  return state;
}

bool WriteUpdateState(std::u16string_view path, const UpdateState& state) {
  return RewriteUpdateState(path, UpdateStateLine(state.targetVersion, state.entriesFinished,
                                                  state.resumeOffset, state.fileSize));
}

}  // namespace launcher
