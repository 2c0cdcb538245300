// The demo's stand-in for the game's patcher ("patcher.exe"): holds the
// patcher's process marker while it runs, says how it was started, and ends.
//
//   DEMO_PATCHER_HOLD_MS=N   keep the marker N milliseconds before ending
//   DEMO_PATCHER_RECORD=F    append one line with the arguments and the
//                            working directory to file F (for tests)
//   DEMO_PATCHER_STARTED_AT=F  write the wall-clock time (CLOCK_REALTIME) at
//                            which it started, in nanoseconds, to file F (for
//                            the benchmarks: when the launcher handed over;
//                            the wall clock, which a Windows build run under
//                            Wine shares with the benchmark)
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/executable_dir.h"
#include "platform/process_marker.h"
#include "protocol/program_names.h"
#include "text/text.h"

int main(int argc, char** argv) {
  // Taken first, so that the figure is the hand-off's, not this program's.
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  if (const char* stampFile = std::getenv("DEMO_PATCHER_STARTED_AT")) {
    if (std::FILE* file = std::fopen(stampFile, "w")) {
      std::fprintf(file, "%lld\n",
                   static_cast<long long>(started.tv_sec) * 1000000000LL + started.tv_nsec);
      std::fclose(file);
    }
  }
  const auto marker = launcher::platform::ProcessMarker::Create(launcher::names::kPatcherMarker);
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    arguments += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  const std::string directory = launcher::Utf16ToUtf8(launcher::platform::WorkingDirectory());
  std::printf("demo patcher: started with \"%s\" in %s%s\n", arguments.c_str(), directory.c_str(),
              marker.AlreadyExists() ? " (another patcher holds the marker)" : "");
  std::fflush(stdout);
  if (const char* record = std::getenv("DEMO_PATCHER_RECORD")) {
    if (std::FILE* file = std::fopen(record, "a")) {
      std::fprintf(file, "%s|%s\n", arguments.c_str(), directory.c_str());
      std::fclose(file);
    }
  }
  if (const char* hold = std::getenv("DEMO_PATCHER_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(hold, nullptr, 10)));
  }
  return 0;
}
