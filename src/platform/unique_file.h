#pragma once

#include <cstdio>
#include <memory>

// The owner of a C stdio stream.
namespace launcher {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// Owns a C stdio stream.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace launcher
