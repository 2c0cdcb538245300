#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/list_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Several lines in one input, so the remembered directory is carried along.
  launcher::ListPathDecoder decoder;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string encoded = input.substr(start, end - start);
    std::u16string wide;
    const auto status = decoder.DecodeListPath(encoded, wide);
    if (status == launcher::ListPathStatus::kOk) {
      // A path that passed can never climb out of the patcher directory.
      if (wide.find(u"..") != std::u16string::npos &&
          (wide.find(u"/../") != std::u16string::npos || wide.ends_with(u"/.."))) {
        __builtin_trap();
      }
      if (!wide.empty() && wide.front() == u'/') __builtin_trap();
    }
    if (decoder.RememberedDirectory().size() >= launcher::ListPathDecoder::kExpandedCapacity) {
      __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
