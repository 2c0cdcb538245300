#include "app/main/launcher_run.h"

namespace launcher {

// No launcher window on this platform yet: the text displays show the run.
std::optional<int> RunInWindow(const LauncherRun&) {
  return std::nullopt;
}

}  // namespace launcher
