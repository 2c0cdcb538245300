#pragma once

#include <cstdio>
#include <memory>

namespace launcher {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// Owns a C stdio stream.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace launcher
