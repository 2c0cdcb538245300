// The Windows side of the window benchmark: times full status changes of the
// GDI window (bench/ui/status_paint.h) and prints the figures on one line for
// window_bench, which runs it under Wine on its Xvfb server.
//
//   status_paint_bench SKIN ROUNDS
#include <cstdio>
#include <cstdlib>

#include "status_paint.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: status_paint_bench SKIN ROUNDS\n");
    return 2;
  }
  const auto figures = launcher::bench::TimeStatusChanges(argv[1], std::atoi(argv[2]));
  if (!figures) {
    std::fprintf(stderr, "status_paint_bench: no window, or a change never shown\n");
    return 1;
  }
  std::printf("%s\n", launcher::bench::FormatFigures(*figures).c_str());
  return 0;
}
