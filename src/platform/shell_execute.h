#pragma once

#include <string_view>
#include <vector>

// Starting another program, as the shell's "open" verb does.
namespace launcher::platform {

// Stands in for the shell's "open" of a program: starts `program` with
// `arguments` in `directory`, with default signal handling and nothing of
// ours inherited but the environment and the standard streams. The new
// process is not waited for. Returns whether it was started.
bool StartProgram(std::u16string_view program, const std::vector<std::u16string_view>& arguments,
                  std::u16string_view directory);

}  // namespace launcher::platform
