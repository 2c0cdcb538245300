/*
 * Writes each fuzz input to a file, loads that file as a string table and checks that no loaded
 * entry exceeds 399 units.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/string_table.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process; the process id keeps parallel fuzzing processes apart, and each input
  // overwrites the last.
  static const std::string path = "/tmp/fuzz-stringtab-" + std::to_string(getpid()) + ".txt";
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  launcher::StringTable table;
  table.LoadStringTable(launcher::Utf8ToUtf16(path));
  for (int number = 0; number < launcher::StringTable::kEntries; ++number) {
    // A piece never holds more than 399 units.
    if (table.Entry(number).size() > 399)
      __builtin_trap();
  }
  return 0;
}
