#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line(size / 2, u'\0');
  std::memcpy(line.data(), data, line.size() * 2);
  const auto words = launcher::SplitCommandLine(line);
  // Every word is a piece of the line, so together they never outgrow it.
  std::size_t total = 0;
  for (const auto& word : words) total += word.size();
  if (total > line.size()) __builtin_trap();
  (void)launcher::DecideRunMode(words);
  return 0;
}
